"""lava-lab token, revoke, join and leave: a lab across hosts.

On the server, `token HOST --devices N` makes the worker HOST and its N
QEMU devices, and writes the file HOST takes to join: the worker's own
token (what lava-worker shows the server's worker endpoint, and nothing
else takes: it is no API token of any user), the server's URL and the
SHA-256 fingerprint of the lab's certificate. `revoke HOST` retires the
devices, ends the host's jobs and replaces the token. On HOST, `join`
checks the certificate of the server it reached against the file before
it sends anything, then the token at the worker endpoint (which answers
without recording a thing), starts lava-worker and waits until the
server has answered its pings; `leave` stops the worker and tells the
server it is Offline. Neither changes anything else on the server."""
from __future__ import annotations

import functools
import json
import os
import re
import socket
import ssl
import stat
import time
import urllib.parse
from pathlib import Path

from ..process import ending
from ..process.errors import NoVerdict, say
from ..process.packages import need
from . import lab, lab_up
from .lab import JOINED, STATE
from .lab_jobs import PING_TIMEOUT

# The host's worker's directory on a joined host, and the certificate of
# the server it joined.
WORKER_DIR = JOINED / "worker"
SERVER_CERTIFICATE = JOINED / "server.pem"
# A host's devices: NAME-qemu-01, ...
DEVICE = "{host}-qemu-{number:02d}"
API_TIMEOUT = 30  # seconds for one request to the server
WORKER_ENDPOINT = "scheduler/internal/v1/workers/{host}/"
# What a token file holds, and nothing else.
TOKEN_FILE_KEYS = ("host", "server", "fingerprint", "token")
FINGERPRINT = r"([0-9A-F]{2}:){31}[0-9A-F]{2}"


# On the server.


def token(host: str, devices: int) -> int:
    state = lab.read_state()
    if not state.get("token") or not lab.running(state.get("processes", {}).get("server")):
        raise NoVerdict("the lab is not up: run tools/lava-lab up first")
    if not state.get("listen") or not state.get("fingerprint"):
        raise NoVerdict("the lab listens on no address for hosts: run tools/lava-lab up --listen ADDR first")
    try:
        secret = provision_host(host, devices)
    except Exception as error:  # Django's and the database's errors are of many kinds
        raise NoVerdict(f"lava-server's database would not take the host {host}: {lab.masked(str(error))}") from None
    lab.private_dir(STATE / "tokens")
    path = STATE / "tokens" / host
    lab.write_whole(path, token_file_text(host, state["url"], state["fingerprint"], secret))
    hosts = state.setdefault("hosts", [])
    if host not in hosts:
        hosts.append(host)
        lab.write_state(state)
    print(path)
    return 0


def token_file_text(host: str, server: str, fingerprint: str, secret: str) -> str:
    return json.dumps({"host": host, "server": server, "fingerprint": fingerprint, "token": secret},
                      indent=1) + "\n"


def provision_host(host: str, devices: int) -> str:
    """The worker HOST, Active, and its DEVICES QEMU devices, Good, each
    with the lab's device dictionary; devices of it beyond them retired.
    The worker's token."""
    lab.django_setup()
    from lava_scheduler_app.models import Device, DeviceType, Worker

    worker, _ = Worker.objects.get_or_create(hostname=host, defaults={"description": "tools/lava-lab: a joined host"})
    if worker.health != Worker.HEALTH_ACTIVE:
        worker.health = Worker.HEALTH_ACTIVE
        worker.save()
    lab_up.write_worker_env(host, SERVER_CERTIFICATE)
    device_type, _ = DeviceType.objects.get_or_create(name="qemu")
    wanted = [DEVICE.format(host=host, number=n) for n in range(1, devices + 1)]
    for device in Device.objects.filter(worker_host=worker).exclude(hostname__in=wanted):
        if device.health != Device.HEALTH_RETIRED:
            device.health = Device.HEALTH_RETIRED
            device.save()
    for name in wanted:
        lab.write_if_changed(lab.DEVICES / f"{name}.jinja2", lab_up.DEVICE_DICTIONARY, "lavaserver")
        device, made = Device.objects.get_or_create(hostname=name, defaults={
            "device_type": device_type, "worker_host": worker, "state": Device.STATE_IDLE,
            "health": Device.HEALTH_GOOD, "description": "tools/lava-lab: QEMU under TCG on a joined host"})
        if not made and (device.worker_host_id != worker.pk or device.health != Device.HEALTH_GOOD):
            device.worker_host, device.health = worker, Device.HEALTH_GOOD
            device.last_health_report_job = None  # checked again, as a new device is
            device.save()
    return worker.token


def revoke(host: str) -> int:
    state = lab.read_state()
    if host not in state.get("hosts", []):
        raise NoVerdict(f"{host} is no host of this lab (tools/lava-lab token made none for it)")
    try:
        ended, retired = revoke_host(host)
    except Exception as error:  # Django's and the database's errors are of many kinds
        raise NoVerdict(f"lava-server's database would not revoke {host}: {lab.masked(str(error))}") from None
    (STATE / "tokens" / host).unlink(missing_ok=True)
    state["hosts"] = [h for h in state.get("hosts", []) if h != host]
    lab.write_state(state)
    jobs = f"its jobs {' '.join(map(str, ended))} ended Incomplete" if ended else "no job of it was running"
    say(f"revoked {host}: its token replaced, its {retired} QEMU devices retired, {jobs}")
    return 0


def revoke_host(host: str) -> tuple[list[int], int]:
    """HOST's worker Retired and Offline with a new token that no file
    holds, its devices Retired, its jobs that are not Finished ended
    Incomplete naming it: the jobs' ids, and how many devices it retired."""
    lab.django_setup()
    from django.db import transaction
    from lava_scheduler_app.models import Device, TestJob, Worker, auth_token

    with transaction.atomic():
        worker = Worker.objects.select_for_update().get(hostname=host)
        worker.token = auth_token()
        worker.health = Worker.HEALTH_RETIRED
        worker.go_state_offline()
        worker.save()
    ended = []
    for pk in TestJob.objects.filter(actual_device__worker_host__hostname=host).exclude(
            state=TestJob.STATE_FINISHED).values_list("id", flat=True):
        with transaction.atomic():
            job = TestJob.objects.select_for_update().get(pk=pk)
            job.go_state_finished(TestJob.HEALTH_INCOMPLETE)
            job.failure_comment = f"the host {host} was revoked (tools/lava-lab revoke) while the job was on it"
            job.save()
            ended.append(pk)
    retired = 0
    for device in Device.objects.filter(worker_host__hostname=host).exclude(health=Device.HEALTH_RETIRED):
        device.health = Device.HEALTH_RETIRED
        device.save()
        retired += 1
    return ended, retired


# On a joined host.


def server_url(text: str) -> str:
    """The server's URL as the workers take it: https://HOST:PORT/, or
    http:// on loopback."""
    parsed = urllib.parse.urlsplit(text)
    if parsed.scheme not in ("http", "https") or not parsed.hostname or parsed.path not in ("", "/") \
            or parsed.query or parsed.fragment or parsed.username:
        raise NoVerdict(f"not a server's URL: {text} (up prints it: https://ADDRESS:{lab.SERVER_PORT}/)")
    if parsed.scheme == "http" and not loopback(parsed.hostname):
        raise NoVerdict(f"not a server's URL: {text}: a lab's server off this host speaks TLS "
                        f"(https://ADDRESS:{lab.SERVER_PORT}/), no secret is sent in the clear")
    return f"{parsed.scheme}://{parsed.netloc}/"


def loopback(name: str) -> bool:
    import ipaddress

    try:
        return ipaddress.ip_address(name).is_loopback
    except ValueError:
        return name == "localhost"


def read_token_file(path: Path) -> dict:
    """What `token` wrote for a host: its name, the server, the
    certificate's fingerprint and the worker's token, from a file of
    root's that no one else may read."""
    try:
        # A named pipe would hold the open up: it is refused below.
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        raise NoVerdict(f"cannot read the token file {path}: {error.strerror}") from None
    with os.fdopen(descriptor) as file:
        status = os.fstat(file.fileno())
        if not stat.S_ISREG(status.st_mode) or status.st_uid != 0 or status.st_mode & 0o077:
            raise NoVerdict(f"the token file {path} must be a file of root's that no one else may read "
                            "(chown root: and chmod 600 it)")
        text = file.read(4096)
    try:
        data = json.loads(text)
    except ValueError:
        data = None
    if not (isinstance(data, dict) and sorted(data) == sorted(TOKEN_FILE_KEYS)
            and all(isinstance(data[key], str) for key in TOKEN_FILE_KEYS)
            and re.fullmatch(lab.HOST_NAME, data["host"]) and re.fullmatch(FINGERPRINT, data["fingerprint"])
            and re.fullmatch(r"[A-Za-z0-9]{16,128}", data["token"])):
        raise NoVerdict(f"no token in {path}: it holds what `tools/lava-lab token HOST` wrote on the server")
    return data


def found_certificate(url: str) -> str:
    """The certificate the server at URL shows, as PEM, read without
    sending it a byte of the request."""
    parsed = urllib.parse.urlsplit(url)
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection((parsed.hostname, parsed.port or 443), timeout=API_TIMEOUT) as raw, \
                context.wrap_socket(raw, server_hostname=parsed.hostname) as tls:
            der = tls.getpeercert(binary_form=True)
    except (OSError, ssl.SSLError) as error:
        raise NoVerdict(f"the server at {url} did not answer over TLS: {error}") from None
    if not der:
        raise NoVerdict(f"the server at {url} showed no certificate")
    return ssl.DER_cert_to_PEM_cert(der)


def whose(pem: str) -> str:
    """A certificate's subject and issuer, as openssl reads them."""
    import tempfile

    with tempfile.NamedTemporaryFile("w", suffix=".pem") as file:
        file.write(pem)
        file.flush()
        status, said, _ = ending.run(["openssl", "x509", "-in", file.name, "-noout", "-subject", "-issuer"], 60,
                                     merged=True)
    return "; ".join(said.split("\n")).strip("; ") if status == 0 else "unreadable"


def pinned(url: str, file: dict, token_file: Path) -> ssl.SSLContext | None:
    """For a server off this host: its certificate, the one whose
    fingerprint FILE holds, kept as the only one trusted (a context that
    takes it alone); refused before anything is sent otherwise."""
    if urllib.parse.urlsplit(url).scheme == "http":
        return None
    pem = found_certificate(url)
    fingerprint = lab.fingerprint(pem)
    if fingerprint != file["fingerprint"]:
        raise NoVerdict(f"the server at {url} is not the lab's: its certificate ({whose(pem)}, SHA-256 "
                        f"{fingerprint}) is not the one {token_file} names; nothing was sent to it")
    lab.private_dir(JOINED)
    lab.write_if_changed(SERVER_CERTIFICATE, pem)
    context = ssl.create_default_context(cafile=str(SERVER_CERTIFICATE))
    return context


def worker_endpoint(url: str, host: str, secret: str, context: ssl.SSLContext | None,
                    version: str | None = None) -> tuple[int, str]:
    """The server's worker endpoint for HOST: its status and its error.
    Without VERSION it checks the token and records nothing."""
    import urllib.error
    import urllib.request

    query = "?" + urllib.parse.urlencode({"version": version}) if version is not None else ""
    request = urllib.request.Request(url + WORKER_ENDPOINT.format(host=urllib.parse.quote(host)) + query,
                                     headers={"LAVA-Token": secret, "User-Agent": "tools/lava-lab"})
    try:
        with urllib.request.urlopen(request, timeout=API_TIMEOUT, context=context) as answer:
            return answer.status, ""
    except urllib.error.HTTPError as error:
        try:
            said = str(json.loads(error.read(4096)).get("error"))
        except (OSError, ValueError, AttributeError):
            said = error.reason
        return error.code, said
    except (OSError, ValueError) as error:
        raise NoVerdict(f"the server at {url} did not answer: {lab.masked(str(error), [secret])}") from None


def read_joined() -> dict:
    try:
        return json.loads((JOINED / "joined.json").read_text())
    except (OSError, ValueError):
        return {}


def write_joined(state: dict) -> None:
    lab.private_dir(JOINED)
    lab.write_whole(JOINED / "joined.json", json.dumps(state, indent=1, sort_keys=True) + "\n")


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


def join(url: str, token_file: Path) -> int:
    started = time.monotonic()
    url = server_url(url)
    file = read_token_file(token_file)
    host = socket.gethostname()
    if host != file["host"]:
        raise NoVerdict(f"{token_file} is the host {file['host']}'s, and this host is {host}: "
                        f"on the server, tools/lava-lab token {host} makes this host's")
    need(*lab.worker_needs(), "openssl=openssl")
    one_at_a_time()
    state = read_joined()
    if state.get("url") not in (None, url) and lab.running(state.get("worker")):
        raise NoVerdict(f"this host has joined the lab at {state['url']}: tools/lava-lab leave first")
    context = pinned(url, file, token_file)
    secret = file["token"]
    status, said = worker_endpoint(url, host, secret, context)
    if (status, said) != (400, "Missing 'version'"):
        raise NoVerdict(f"the server at {url} refused the token in {token_file} for the host {host}: "
                        f"{status} {said}")
    lab.private_dir(WORKER_DIR)
    token_path = WORKER_DIR / "token"
    same_token = token_path.is_file() and token_path.read_text().strip() == secret
    if lab.running(state.get("worker")) and not (same_token and state.get("url") == url):
        lab_up.stop_processes([state.pop("worker")])
    lab_up.write_secret(token_path, secret)
    # The server's environment for the jobs keeps libguestfs's appliance
    # in the tools' cache, at the same path as on the server.
    from ..lava.jobs import cache_dir

    cache_dir().mkdir(parents=True, exist_ok=True)
    state.update(url=url, host=host)
    logs = JOINED / "logs"
    log = logs / "worker.log"
    if not lab.running(state.get("worker")):
        cgroup = host_cgroup(host)
        lab_up.make_cgroup(cgroup)
        logs.mkdir(parents=True, exist_ok=True)
        log.unlink(missing_ok=True)
        command = lab_up.worker_command(host, url, lab_up.publisher_url(url), WORKER_DIR, log)
        # The worker and its jobs trust the lab's certificate alone.
        env = {**lab.DAEMON_ENV, **({"REQUESTS_CA_BUNDLE": str(SERVER_CERTIFICATE),
                                     "SSL_CERT_FILE": str(SERVER_CERTIFICATE)} if context else {})}
        with open(logs / "worker.out", "ab") as out:
            pid = ending.start_daemon(command, out=out, env=env, cwd="/",
                                      setup=functools.partial(lab_up.into_cgroup, cgroup))
        state["worker"] = [pid, lab.start_time(pid)]
    write_joined(state)
    wait_answered(log, host, state)
    say(f"joined in {time.monotonic() - started:.1f} s: {host}, Online at {url}")
    return 0


# lava-worker's lines: a ping sent, and what it logs when one went wrong.
PING = "PING => server"
PING_FAILED = ("-> server error", "-> server unavailable", "-> invalid response")


def pings_answered(lines: list[str]) -> bool | str:
    """True when the worker's log shows a ping answered (another ping
    after it, nothing gone wrong between them); the error it logged when
    the last ping went wrong; else False."""
    pings = [number for number, line in enumerate(lines) if line.rstrip().endswith(PING)]
    for first, second in zip(pings, pings[1:]):
        if not any(failed in line for line in lines[first:second] for failed in PING_FAILED):
            return True
    if pings:
        failed = [line for line in lines[pings[-1]:] if any(f in line for f in PING_FAILED)]
        if failed:
            return failed[-1].split("-> ", 1)[-1].strip()
    return False


def wait_answered(log: Path, host: str, state: dict) -> None:
    deadline = time.monotonic() + lab_up.ONLINE_WAIT
    said: bool | str = False
    while True:
        try:
            said = pings_answered(log.read_text(errors="replace").splitlines())
        except OSError:
            pass
        if said is True:
            return
        if not lab.running(state.get("worker")):
            raise NoVerdict(f"the worker ended: see {JOINED / 'logs'}")
        if time.monotonic() > deadline:
            raise NoVerdict(f"{host} not Online after {lab_up.ONLINE_WAIT} s"
                            f"{f' (the server: {said})' if said else ''}: see {log}")
        time.sleep(0.5)


# What leave sends as its worker's version: no version of LAVA, so the
# server takes the worker Offline at once, as for any worker that is not
# its own version.
LEFT = "left (tools/lava-lab leave)"


def leave() -> int:
    if not (JOINED / "joined.json").is_file():
        say("leave: this host has joined no lab")
        return 0
    one_at_a_time()
    state = read_joined()
    host, url = state.get("host", ""), state.get("url", "")
    if state.get("worker"):
        lab_up.stop_processes([state["worker"]])
    left = lab_up.empty_cgroup(host_cgroup(host)) if host else []
    why = ""
    try:
        secret = (WORKER_DIR / "token").read_text().strip()
        context = ssl.create_default_context(cafile=str(SERVER_CERTIFICATE)) \
            if urllib.parse.urlsplit(url).scheme == "https" else None
        status, said = worker_endpoint(url, host, secret, context, LEFT)
        if status not in (200, 409):  # 200: with jobs it had
            why = f"{status} {said}"
    except (OSError, ssl.SSLError, NoVerdict) as error:
        why = lab.masked(str(error)).removeprefix(f"the server at {url} did not answer: ")
    for path in (WORKER_DIR / "token", JOINED / "joined.json"):
        path.unlink(missing_ok=True)
    if left:
        say(f"processes of the worker still run: {' '.join(map(str, left))}")
        return 2
    if why:
        say(f"left {url}: {host}'s worker stopped, but the server did not answer ({why}): "
            f"it takes the worker Offline within {PING_TIMEOUT} s")
        return 2
    say(f"left {url}: {host}'s worker stopped and Offline; its devices take no job until it joins again")
    return 0

