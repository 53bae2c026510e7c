"""lava-lab token, join and leave: a lab across hosts.

On the server, `token HOST` makes the worker HOST and one secret for it
alone: the worker's token (what lava-worker shows the server) is also the
API token of a user of the server's own, lava-lab-host.HOST, that has no
password and no right but to add and change devices. On HOST, `join`
reads that secret from a file readable by root only, asks the server who
it is (a wrong token is refused there and then), adds its devices, starts
lava-worker with the token and waits until the server shows it Online;
`leave` retires the devices and stops the worker."""
from __future__ import annotations

import functools
import json
import os
import re
import socket
import stat
import time
import urllib.parse
import xmlrpc.client
from pathlib import Path

from ..process import ending
from ..process.errors import NoVerdict, say
from ..process.packages import need
from . import lab, lab_up
from .lab import JOINED, STATE

# What the token file and the host's worker's directory are called on a
# joined host.
WORKER_DIR = JOINED / "worker"
# A host's devices: NAME-qemu-01, ...
DEVICE = "{host}-qemu-{number:02d}"
API_TIMEOUT = 30  # seconds for one call of the server's API


# On the server.


def token(host: str) -> int:
    state = lab.read_state()
    if not state.get("token") or not lab.running(state.get("processes", {}).get("server")):
        raise NoVerdict("the lab is not up: run tools/lava-lab up first")
    if host.startswith("lab-worker-") or host.startswith("lab-qemu-"):
        raise NoVerdict(f"{host} is a name of the lab's own workers and devices: name the host")
    try:
        secret = provision_host(host)
    except Exception as error:  # Django's and the database's errors are of many kinds
        raise NoVerdict(f"lava-server's database would not take the host {host}: {error}") from error
    lab.private_dir(STATE / "tokens")
    path = STATE / "tokens" / host
    lab_up.write_secret(path, secret + "\n")
    hosts = state.setdefault("hosts", [])
    if host not in hosts:
        hosts.append(host)
        lab.write_state(state)
    print(path)
    return 0


def provision_host(host: str) -> str:
    """The worker HOST, its user and the token they share, each made once;
    the token."""
    os.environ["DJANGO_SETTINGS_MODULE"] = "lava_server.settings.prod"
    import django

    django.setup()
    from django.contrib.auth.models import Permission, User
    from lava_scheduler_app.models import Worker
    from linaro_django_xmlrpc.models import AuthToken

    worker, _ = Worker.objects.get_or_create(hostname=host, defaults={"description": "tools/lava-lab: a joined host"})
    if worker.health != Worker.HEALTH_ACTIVE:
        worker.health = Worker.HEALTH_ACTIVE
        worker.save()
    user, _ = User.objects.get_or_create(username=lab.HOST_USER + host)
    if user.has_usable_password():
        user.set_unusable_password()
        user.save()
    user.user_permissions.set([Permission.objects.get(codename="change_device",
                                                      content_type__app_label="lava_scheduler_app")])
    tokens = AuthToken.objects.filter(user=user)
    if [t.secret for t in tokens] != [worker.token]:
        tokens.delete()
        AuthToken.objects.create(user=user, secret=worker.token, description="tools/lava-lab: the host's worker")
    lab_up.write_worker_env(host)
    return worker.token


# On a joined host.


def server_url(text: str) -> str:
    """The server's URL as the workers take it: http://HOST:PORT/."""
    parsed = urllib.parse.urlsplit(text)
    if parsed.scheme not in ("http", "https") or not parsed.hostname or parsed.path not in ("", "/") \
            or parsed.query or parsed.fragment or parsed.username:
        raise NoVerdict(f"not a server's URL: {text} (up prints it: http://ADDRESS:{lab.SERVER_PORT}/)")
    return f"{parsed.scheme}://{parsed.netloc}/"


def read_token(path: Path) -> str:
    """The token in PATH, a file of root's that no one else may read."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW)
    except OSError as error:
        raise NoVerdict(f"cannot read the token file {path}: {error.strerror}") from None
    with os.fdopen(descriptor) as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode) or status.st_uid != 0 or status.st_mode & 0o077:
            raise NoVerdict(f"the token file {path} must be a file of root's that no one else may read "
                            "(chown root: and chmod 600 it)")
        text = file.read(4096).strip()
    if not re.fullmatch(r"[A-Za-z0-9]{16,128}", text):
        raise NoVerdict(f"no token in {path}: it holds what `tools/lava-lab token HOST` wrote on the server")
    return text


def api(url: str, host: str, secret: str) -> xmlrpc.client.ServerProxy:
    parsed = urllib.parse.urlsplit(url)
    return xmlrpc.client.ServerProxy(f"{parsed.scheme}://{urllib.parse.quote(lab.HOST_USER + host)}:{secret}@"
                                     f"{parsed.netloc}/RPC2", allow_none=True,
                                     transport=TimedTransport() if parsed.scheme == "http" else None)


class TimedTransport(xmlrpc.client.Transport):
    """A call of the API that ends, answered or not, within API_TIMEOUT:
    a server behind a cut link does not hold a command up."""

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = API_TIMEOUT
        return connection


def read_joined() -> dict:
    try:
        return json.loads((JOINED / "joined.json").read_text())
    except (OSError, ValueError):
        return {}


def write_joined(state: dict) -> None:
    lab.private_dir(JOINED)
    new = JOINED / "joined.json.new"
    descriptor = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as out:
        out.write(json.dumps(state, indent=1, sort_keys=True) + "\n")
    os.replace(new, JOINED / "joined.json")


def host_cgroup(host: str) -> Path:
    """The joined worker's control group: one of its own for each name, so
    that hosts that share a kernel (containers, network namespaces) keep
    their workers apart."""
    return lab.CGROUP.with_name(f"lava-lab-host.{host}")


def one_at_a_time() -> None:
    """Waits for any other join or leave on this host to end."""
    import fcntl

    lab.private_dir(JOINED)
    lock = open(JOINED / "lock", "w")  # noqa: SIM115 - held for the process's life
    fcntl.flock(lock, fcntl.LOCK_EX)
    _HELD.append(lock)


_HELD: list = []


def join(url: str, token_file: Path, devices: int) -> int:
    started = time.monotonic()
    url = server_url(url)
    secret = read_token(token_file)
    host = socket.gethostname()
    if not re.fullmatch(lab.HOST_NAME, host):
        raise NoVerdict(f"this host's name, {host!r}, is no name LAVA takes for a worker")
    need(*lab.worker_needs())
    one_at_a_time()
    state = read_joined()
    if state.get("url") not in (None, url) and lab.running(state.get("worker")):
        raise NoVerdict(f"this host has joined the lab at {state['url']}: tools/lava-lab leave first")
    server = api(url, host, secret)
    try:
        who = server.system.whoami()
    except xmlrpc.client.ProtocolError as error:
        # With a token it does not know, the server sends the client to
        # its login page.
        if error.errcode in (302, 401, 403):
            raise NoVerdict(f"the server at {url} refused the token in {token_file} for the host {host}: "
                            f"{error.errcode} {error.errmsg}") from None
        raise NoVerdict(f"the server at {url} did not answer: {error.errcode} {error.errmsg}") from None
    except xmlrpc.client.Fault as fault:
        raise NoVerdict(f"the server at {url} refused the token in {token_file} for the host {host}: "
                        f"{fault.faultString}") from None
    except OSError as error:
        raise NoVerdict(f"the server at {url} did not answer: {error}") from None
    if who != lab.HOST_USER + host:
        raise NoVerdict(f"the server at {url} refused the token in {token_file} for the host {host}: "
                        f"it takes it for {str(who) if who else 'no one'}")
    wanted = [DEVICE.format(host=host, number=n) for n in range(1, devices + 1)]
    try:
        add_devices(server, host, wanted)
    except (OSError, xmlrpc.client.Error) as error:
        raise NoVerdict(f"the server at {url} would not take {host}'s devices: {describe(error)}") from None
    lab.private_dir(WORKER_DIR)
    token_path = WORKER_DIR / "token"
    same_token = token_path.is_file() and token_path.read_text().strip() == secret
    if lab.running(state.get("worker")) and not (same_token and state.get("url") == url):
        lab_up.stop_processes([state.pop("worker")])
    lab_up.write_secret(token_path, secret)
    # The server's environment for the jobs keeps libguestfs's appliance
    # in the tools' cache, at the same path as on the server.
    from .jobs import cache_dir

    cache_dir().mkdir(parents=True, exist_ok=True)
    state.update(url=url, host=host, devices=wanted)
    if not lab.running(state.get("worker")):
        cgroup = host_cgroup(host)
        lab_up.make_cgroup(cgroup)
        logs = JOINED / "logs"
        logs.mkdir(parents=True, exist_ok=True)
        parsed = urllib.parse.urlsplit(url)
        command = lab_up.worker_command(host, url, lab_up.publisher_url(parsed.hostname or ""), WORKER_DIR,
                                        logs / "worker.log")
        with open(logs / "worker.out", "ab") as out:
            pid = ending.start_daemon(command, out=out, env=lab.DAEMON_ENV, cwd="/",
                                      setup=functools.partial(lab_up.into_cgroup, cgroup))
        state["worker"] = [pid, lab.start_time(pid)]
    write_joined(state)
    wait_online(server, host, state)
    say(f"joined in {time.monotonic() - started:.1f} s: {host}, {devices} QEMU devices, Online at {url}")
    return 0


def describe(error: BaseException) -> str:
    if isinstance(error, xmlrpc.client.Fault):
        return str(error.faultString)
    if isinstance(error, xmlrpc.client.ProtocolError):
        return f"{error.errcode} {error.errmsg}"
    return str(error)


def add_devices(server: xmlrpc.client.ServerProxy, host: str, wanted: list[str]) -> None:
    """HOST's devices on the server, WANTED Good, any others it had
    retired; each with the lab's device dictionary."""
    had = lab.record(server.scheduler.workers.show(host)).get("devices", [])
    for name in wanted:
        if name in had:
            if lab.record(server.scheduler.devices.show(name)).get("health") != "Good":
                server.scheduler.devices.update(name, host, None, None, True, "GOOD")
        else:
            try:
                server.scheduler.devices.add(name, "qemu", host, None, None, True, "GOOD",
                                             "tools/lava-lab join: QEMU under TCG")
            except xmlrpc.client.Fault as fault:
                if fault.faultCode != 400:  # made before for another worker: it is this host's now
                    raise
                server.scheduler.devices.update(name, host, None, None, True, "GOOD")
        server.scheduler.devices.set_dictionary(name, lab_up.DEVICE_DICTIONARY)
    for name in had:
        if name not in wanted and lab.record(server.scheduler.devices.show(name)).get("health") != "Retired":
            server.scheduler.devices.update(name, None, None, None, True, "RETIRED")


def wait_online(server: xmlrpc.client.ServerProxy, host: str, state: dict) -> None:
    deadline = time.monotonic() + lab_up.ONLINE_WAIT
    while True:
        try:
            if lab.record(server.scheduler.workers.show(host)).get("state") == "Online":
                return
        except (OSError, xmlrpc.client.Error):
            pass
        if not lab.running(state.get("worker")):
            raise NoVerdict(f"the worker ended: see {JOINED / 'logs'}")
        if time.monotonic() > deadline:
            raise NoVerdict(f"{host} not Online after {lab_up.ONLINE_WAIT} s: see {JOINED / 'logs'}")
        time.sleep(0.5)


def leave() -> int:
    if not (JOINED / "joined.json").is_file():
        say("leave: this host has joined no lab")
        return 0
    one_at_a_time()
    state = read_joined()
    host, url, devices = state.get("host", ""), state.get("url", ""), state.get("devices", [])
    why = ""
    try:
        server = api(url, host, read_token(WORKER_DIR / "token"))
        for name in devices:
            server.scheduler.devices.update(name, None, None, None, True, "RETIRED")
    except (OSError, xmlrpc.client.Error, NoVerdict) as error:
        why = describe(error)
    if state.get("worker"):
        lab_up.stop_processes([state["worker"]])
    left = lab_up.empty_cgroup(host_cgroup(host)) if host else []
    for path in (WORKER_DIR / "token", JOINED / "joined.json"):
        path.unlink(missing_ok=True)
    if left:
        say(f"processes of the worker still run: {' '.join(map(str, left))}")
        return 2
    if why:
        say(f"left {url}: {host}'s worker stopped, but the server did not answer ({why}): "
            f"its devices stay there until `tools/lava-lab join` again or the server's admin retires them")
        return 2
    say(f"left {url}: {host}'s worker stopped, its {len(devices)} QEMU devices retired")
    return 0
