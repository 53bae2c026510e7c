"""lava-lab up and down: the lab's daemons, each started from its unit's
ExecStart line, in the lab's control group."""
from __future__ import annotations

import errno
import glob
import json
import os
import socket
import time
import xmlrpc.client
from pathlib import Path
from typing import Any

from ..process import ending
from . import lab, lab_health
from ..process.errors import NoVerdict, say
from .lab import CGROUP, DAEMON_ENV, HOST, STATE
from ..process.packages import need

# The worker's ping: every 2 s rather than 20, so a job starts soon after
# it is queued.
PING_INTERVAL = 2
ONLINE_WAIT = 120  # seconds for the server to answer and the workers to be Online


def up(devices: int, workers: int, listen: str | None) -> int:
    started = time.monotonic()
    if listen:
        own_address(listen)  # before anything is installed
    need(*lab.lab_needs(), *(PROXY_NEEDS if listen else []))
    one_at_a_time()
    state = lab.read_state()
    if state.get("listen") != listen and state.get("processes"):
        # The daemons bind, and the workers reach the publisher, where they
        # were told when they started: another address takes a new start.
        stop_processes(list(state["processes"].values()))
        state["processes"] = {}
    state["listen"] = listen
    # Root's alone, but for the server's daemons, which run as lavaserver,
    # to reach their logs.
    lab.private_dir(STATE, 0o710, "lavaserver")
    lab.private_dir(STATE / "logs", 0o750, "lavaserver")
    lab.private_dir(STATE / "workers")
    port_free_or_ours(state)
    make_cgroup()
    state["postgresql"] = start_postgresql(state.get("postgresql"))
    lab.write_state(state)
    make_database(state)
    no_known_password()
    configure_server(listen)
    if listen:
        state["fingerprint"] = certificate(listen)
        write_proxy_config(listen)
    # Before the scheduler starts: it checks each device new to it.
    lab_health.write_health_check(lab_health.health_url_base(listen))
    names = [f"lab-worker-{number}" for number in range(1, workers + 1)]
    state["devices"] = {f"lab-qemu-{n:02d}": names[(n - 1) % workers] for n in range(1, devices + 1)}
    state["workers"] = names
    try:
        fresh = not lab.running(state.get("processes", {}).get("scheduler"))
        state["token"], tokens = provision(state["devices"], names, listen, fresh)
    except Exception as error:  # Django's and the database's errors are of many kinds
        raise NoVerdict(f"lava-server's database would not take the lab: {error}") from error
    write_secret(STATE / "token", state["token"] + "\n")
    processes = state.setdefault("processes", {})
    commands = daemons(names, listen)
    for name, command in commands.items():
        if not lab.running(processes.get(name)):
            if name in tokens:
                write_worker_token(name, tokens[name])
            processes[name] = start(name, command)
            lab.write_state(state)  # for down, should up be stopped here
    stop_processes([processes.pop(name) for name in [n for n in processes if n not in commands]])
    state["url"] = lab_url(listen)
    lab.write_state(state)
    wait_online(state, names)
    say(f"up in {time.monotonic() - started:.1f} s: {len(names)} workers, {devices} QEMU devices")
    if listen:
        print(f"on a worker host, with the file that `tools/lava-lab token HOST` writes here copied there "
              f"(readable by root only): tools/lava-lab join {state['url']} --token-file FILE")
    print(state["url"])
    return 0


def lab_url(listen: str | None) -> str:
    """The server's URL: on the listened address over TLS, else on
    loopback in plain HTTP."""
    if listen:
        return f"https://{lab.url_host(listen)}:{lab.SERVER_PORT}/"
    return f"http://{HOST}:{lab.SERVER_PORT}/"


def own_address(address: str) -> None:
    """ADDRESS is one of this host's, or up goes no further."""
    with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind((address, 0))
        except OSError as error:
            if error.errno == errno.EADDRNOTAVAIL:
                raise NoVerdict(f"{address} is no address of this host: --listen names one of its own") from None
            raise NoVerdict(f"cannot bind {address}: {error.strerror}") from None


def one_at_a_time() -> None:
    """Waits for any other up or down to end, so that two on one machine
    do not start the same daemons twice: the second finds the lab as the
    first left it. Held until this process ends (the daemons, started with
    their descriptors closed, do not hold it)."""
    import fcntl

    STATE.mkdir(mode=0o700, parents=True, exist_ok=True)
    lock = open(STATE / "lock", "w")  # noqa: SIM115 - held for the process's life
    fcntl.flock(lock, fcntl.LOCK_EX)
    _HELD.append(lock)


_HELD: list = []


def port_free_or_ours(state: dict) -> None:
    """Each port the lab binds is free, or held by the lab's own daemon;
    the address --listen names is this host's."""
    ours = [(HOST, lab.SERVER_PORT, "server"), (HOST, lab.EVENT_PORT, "publisher"),
            (HOST, lab.PUBLISHER_PORT, "publisher")]
    listen = state.get("listen")
    if listen:
        ours += [(listen, lab.SERVER_PORT, "proxy"), (listen, lab.PUBLISHER_PORT, "proxy")]
    for address, port, daemon in ours:
        if lab.running(state.get("processes", {}).get(daemon)):
            continue
        with socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_STREAM) as probe:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                probe.bind((address, port))
            except OSError as error:
                if error.errno == errno.EADDRNOTAVAIL:
                    raise NoVerdict(f"{address} is no address of this host: --listen names one of its own") from None
                raise NoVerdict(f"{lab.url_host(address)}:{port} is taken by a process that is not the lab's") from None


def make_cgroup(cgroup: Path = CGROUP) -> None:
    """The lab's control group, when this machine has a writable cgroup2
    hierarchy: every process the daemons start stays in it."""
    try:
        cgroup.mkdir(exist_ok=True)
    except OSError:
        pass


def into_cgroup(cgroup: Path = CGROUP) -> None:
    """Runs in the child before its exec: joins the lab's control group."""
    try:
        with open(cgroup / "cgroup.procs", "w") as procs:
            procs.write("0")
    except OSError:
        pass


# What pg_ctlcluster may take to start, stop or tell a cluster's state.
PG_TIMEOUT = 120


def start_postgresql(started_before: str | None) -> str | None:
    """Starts the newest PostgreSQL cluster when it is not running; the
    cluster ("15 main") when the lab started it, for down to stop."""
    clusters = sorted(glob.glob("/etc/postgresql/*/main"), key=lambda p: int(Path(p).parent.name))
    if not clusters:
        raise NoVerdict("no PostgreSQL cluster under /etc/postgresql: postgresql's installation did not make one")
    version = Path(clusters[-1]).parent.name
    if ending.run(["pg_ctlcluster", version, "main", "status"], PG_TIMEOUT)[0] == 0:
        return started_before
    # PostgreSQL stays running after pg_ctlcluster, in its session.
    status, said, _ = ending.run(["pg_ctlcluster", version, "main", "start"], PG_TIMEOUT, merged=True, env=DAEMON_ENV,
                                 setup=into_cgroup, leaves_daemons=True)
    if status != 0:
        raise NoVerdict(f"PostgreSQL {version} did not start: {said.strip() or f'no end within {PG_TIMEOUT} s'}")
    return f"{version} main"


def make_database(state: dict) -> None:
    """lava-server's database, made as its package's configuration makes
    it (which could not run while PostgreSQL was not running); once for
    each version of lava-server."""
    version = ending.run(["dpkg-query", "-W", "-f", "${Version}", "lava-server"], 60)[1].strip()
    if state.get("database") == version:
        return
    log = STATE / "logs" / "postinst.log"
    log.parent.mkdir(parents=True, exist_ok=True)
    with open(log, "wb") as out:
        status, _, _ = ending.run([lab.DEBIAN_PYTHON, "/usr/share/lava-server/postinst.py"], 1800, log=out,
                                  env=DAEMON_ENV)
    if status != 0:
        raise NoVerdict(f"lava-server's database could not be made: see {log}")
    state["database"] = version
    lab.write_state(state)


def configure_server(listen: str | None) -> None:
    """Events on 127.0.0.1, so that the scheduler hears of a job as it is
    submitted rather than at its next poll. No worker registers itself
    (LAVA would let any client that says, in a header, that it comes from
    127.0.0.1): the lab makes every worker and its token. The web pages
    ask for a login, of the accounts `user` makes; the API takes tokens.
    The server answers to the names it is reached by."""
    hosts = ["127.0.0.1", "localhost", "[::1]"] + ([lab.url_host(listen)] if listen else [])
    lab.write_if_changed(lab.SETTINGS, "# Written by tools/lava-lab.\nEVENT_NOTIFICATION: true\n"
                         f'EVENT_SOCKET: "tcp://{HOST}:{lab.EVENT_PORT}"\nWORKER_AUTO_REGISTER: false\n'
                         f"REQUIRE_LOGIN: true\nALLOWED_HOSTS: {json.dumps(hosts)}\n", "lavaserver", 0o640)


def no_known_password() -> None:
    """lava-server's configuration makes a PostgreSQL role and database
    "devel" whose password is "devel", for LAVA's developers: the lab
    drops them."""
    status, said, _ = ending.run(["runuser", "-u", "postgres", "--", "psql", "-q", "-v", "ON_ERROR_STOP=1",
                                  "-c", 'DROP DATABASE IF EXISTS "devel"', "-c", 'DROP ROLE IF EXISTS "devel"'],
                                 PG_TIMEOUT, merged=True, env=DAEMON_ENV, cwd="/")
    if status != 0:
        raise NoVerdict(f"could not drop PostgreSQL's devel role: {said.strip() or f'no end within {PG_TIMEOUT} s'}")


def provision(devices: dict[str, str], workers: list[str], listen: str | None = None,
              fresh: bool = False) -> tuple[str, dict[str, str]]:
    """The lab's user, its token, the workers and the QEMU devices in the
    server's database, each made once: the user's token and each worker's
    token by name. Devices and workers the lab no longer wants are retired.
    When the lab starts (FRESH), its devices that are Good or Bad are made
    Unknown: the machine, its kernel or the program may have changed since
    their last health check, which LAVA runs again before any job."""
    os.environ["DJANGO_SETTINGS_MODULE"] = "lava_server.settings.prod"
    import django

    django.setup()
    from django.contrib.auth.models import User
    from lava_scheduler_app.models import Device, DeviceType, Worker
    from linaro_django_xmlrpc.models import AuthToken

    user, _ = User.objects.get_or_create(username=lab.USER)
    # The operator's, root's alone on this machine: it changes and mends
    # every device, whoever set it.
    if user.has_usable_password() or not user.is_superuser:
        user.set_unusable_password()
        user.is_superuser = True
        user.save()
    token = AuthToken.objects.filter(user=user, description="lava-lab").first() or \
        AuthToken.objects.create(user=user, description="lava-lab")
    # Hosts joined once as users of their own (lava-lab-host.HOST, whose
    # API token was the worker's): no host is a user any more.
    AuthToken.objects.filter(user__username__startswith=OLD_HOST_USER).delete()
    for old in User.objects.filter(username__startswith=OLD_HOST_USER, is_active=True):
        old.is_active = False
        old.set_unusable_password()
        old.save()
        old.user_permissions.clear()
    device_type, _ = DeviceType.objects.get_or_create(name="qemu")
    tokens = {}
    for worker in Worker.objects.filter(hostname__startswith="lab-worker-"):
        if worker.hostname not in workers and worker.health != Worker.HEALTH_RETIRED:
            worker.health = Worker.HEALTH_RETIRED
            worker.save()
    for name in workers:
        worker, _ = Worker.objects.get_or_create(hostname=name, defaults={"description": "tools/lava-lab"})
        if worker.health != Worker.HEALTH_ACTIVE:
            worker.health = Worker.HEALTH_ACTIVE
            worker.save()
        tokens[name] = worker.token
        # A listened lab's health check comes over its TLS, to these too.
        write_worker_env(name, CERTIFICATE if listen else None)
    for device in Device.objects.filter(hostname__startswith="lab-qemu-"):
        if device.hostname not in devices and device.health != Device.HEALTH_RETIRED:
            device.health = Device.HEALTH_RETIRED
            device.save()
    for name, worker_name in devices.items():
        lab.write_if_changed(lab.DEVICES / f"{name}.jinja2", DEVICE_DICTIONARY, "lavaserver")
        worker = Worker.objects.get(hostname=worker_name)
        device, made = Device.objects.get_or_create(hostname=name, defaults={
            "device_type": device_type, "worker_host": worker, "state": Device.STATE_IDLE,
            "health": Device.HEALTH_GOOD, "description": "tools/lava-lab: QEMU under TCG"})
        if not made and (device.worker_host_id != worker.pk or device.health == Device.HEALTH_RETIRED):
            device.worker_host, device.health = worker, Device.HEALTH_GOOD
            device.last_health_report_job = None  # checked again, as a new device is
            device.save()
        if fresh and device.health in (Device.HEALTH_GOOD, Device.HEALTH_BAD):
            device.health = Device.HEALTH_UNKNOWN
            device.save()
    return token.secret, tokens


def user(name: str, admin: bool) -> int:
    """A person's account: a password for the web pages and a token for
    the API, both new, printed once here and kept nowhere but hashed or in
    the server's database; with ADMIN, LAVA's superuser."""
    import secrets

    state = lab.read_state()
    if not state.get("token") or not lab.running(state.get("processes", {}).get("server")):
        raise NoVerdict("the lab is not up: run tools/lava-lab up first")
    password = secrets.token_urlsafe(18)
    try:
        token = person(name, password, admin)
    except Exception as error:  # Django's and the database's errors are of many kinds
        raise NoVerdict(f"lava-server's database would not take the user {name}: {lab.masked(str(error))}") from None
    listen = state.get("listen")
    web = lab_url(listen)
    print(f"user {name}{' (admin)' if admin else ''}: shown this once, kept nowhere here")
    print(f"password: {password}")
    print(f"token: {token}")
    print(f"web pages: {web}accounts/login/ (as {name}, with the password)")
    print(f"lavacli here: lavacli --uri http://{name}:{token}@{HOST}:{lab.SERVER_PORT}/RPC2 jobs list")
    if listen:
        print(f"lavacli elsewhere, with the lab's certificate {CERTIFICATE} copied there as lab.pem: "
              f"REQUESTS_CA_BUNDLE=lab.pem lavacli --uri https://{name}:{token}@{lab.url_host(listen)}:"
              f"{lab.SERVER_PORT}/RPC2 jobs list")
    return 0


def person(name: str, password: str, admin: bool) -> str:
    """The user NAME with PASSWORD, an administrator or not, and a new API
    token of it (any token it had before revoked); the token."""
    lab.django_setup()
    from django.contrib.auth.models import User
    from linaro_django_xmlrpc.models import AuthToken

    account, _ = User.objects.get_or_create(username=name)
    account.set_password(password)
    account.is_active = True
    account.is_superuser = account.is_staff = admin
    account.save()
    AuthToken.objects.filter(user=account).delete()
    return AuthToken.objects.create(user=account, description="tools/lava-lab user").secret


OLD_HOST_USER = "lava-lab-host."

# QEMU under TCG: the guests' kernels are of any architecture.
DEVICE_DICTIONARY = "{% extends 'qemu.jinja2' %}\n{% set no_kvm = True %}\n"


def write_worker_env(name: str, certificate: Path | None = None) -> None:
    """The environment the server gives the worker's jobs (the jobs purge
    their own): libguestfs, which writes LAVA's overlay disk in a QEMU of
    its own, under TCG, since nested KVM may not work, and keeps the
    appliance it builds once in the tools' cache, beside lava-local's,
    rather than in /var/tmp. On a joined host, lava-run sends the job's
    log over TLS to the server whose CERTIFICATE it trusts alone."""
    from ..lava.jobs import cache_dir

    trust = "".join(f"  {variable}: {json.dumps(str(certificate))}\n"
                    for variable in ("REQUESTS_CA_BUNDLE", "SSL_CERT_FILE")) if certificate else ""
    lab.write_if_changed(lab.DISPATCHER_D / name / "env.yaml", "# Written by tools/lava-lab.\npurge: true\noverrides:\n"
                         "  LC_ALL: C.UTF-8\n  LANG: C\n  PATH: /usr/local/bin:/usr/local/sbin:/bin:/usr/bin:/usr/sbin:/sbin\n"
                         f"  LIBGUESTFS_BACKEND_SETTINGS: force_tcg\n  LIBGUESTFS_CACHEDIR: {json.dumps(str(cache_dir()))}\n"
                         + trust, "lavaserver")


def write_worker_token(name: str, token: str) -> None:
    (STATE / "workers" / name).mkdir(parents=True, exist_ok=True)
    write_secret(STATE / "workers" / name / "token", token)


def write_secret(path: Path, text: str) -> None:
    """A file for root's eyes alone, from its first byte."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(descriptor, "w") as out:
        out.write(text)
    os.chmod(path, 0o600)


# The daemons: each one's command line, from its unit's ExecStart.

def daemons(workers: list[str], listen: str | None) -> dict[str, list[str]]:
    """The daemons' command lines. The server and the publisher, whose
    websocket tells workers of their jobs, bind 127.0.0.1 alone; on
    LISTEN a reverse proxy serves both over TLS."""
    logs = STATE / "logs"
    url = f"http://{HOST}:{lab.SERVER_PORT}/"
    commands = {
        "server": ["gunicorn3", "lava_server.wsgi", "--log-level", "info", "--log-file", f"{logs}/gunicorn.log",
                   "-u", "lavaserver", "-g", "lavaserver", "--workers", "4", "--bind", f"{HOST}:{lab.SERVER_PORT}"],
        "publisher": ["lava-server", "manage", "lava-publisher", "--level", "INFO", "--log-file",
                      f"{logs}/publisher.log", "--host", HOST, "--port", str(lab.PUBLISHER_PORT)],
        "scheduler": ["lava-server", "manage", "lava-scheduler", "--level", "INFO", "--log-file",
                      f"{logs}/scheduler.log", "--event-url", f"tcp://{HOST}:{lab.EVENT_PORT}"],
    }
    if listen:
        commands["proxy"] = ["nginx", "-e", f"{logs}/proxy.log", "-p", str(PROXY), "-c", str(PROXY / "nginx.conf")]
    for name in workers:
        commands[name] = worker_command(name, url, publisher_url(url), STATE / "workers" / name,
                                        logs / f"{name}.log")
    return commands


def publisher_url(url: str) -> str:
    """The websocket of the publisher beside the server at URL, where
    workers hear of their jobs as they are scheduled."""
    import urllib.parse

    parsed = urllib.parse.urlsplit(url)
    return f"{parsed.scheme}://{lab.url_host(parsed.hostname or HOST)}:{lab.PUBLISHER_PORT}/ws/"


# The listened address over TLS: Debian's nginx in front of the server
# and the publisher, with the lab's own certificate.
PROXY = STATE / "proxy"
PROXY_NEEDS = ["nginx=nginx-light", "openssl=openssl"]
CERTIFICATE, KEY = lab.TLS / "lab.pem", lab.TLS / "lab.key"


def certificate(listen: str) -> str:
    """The lab's certificate for LISTEN, made once for each address (its
    key root's alone from its first byte); its SHA-256 fingerprint."""
    lab.private_dir(lab.TLS)
    if not (KEY.is_file() and CERTIFICATE.is_file() and certificate_for(listen)):
        status, said, _ = ending.run(
            ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-days", "3650", "-subj", f"/CN=lava-lab {listen}", "-addext", f"subjectAltName=IP:{listen}",
             "-keyout", f"{KEY}.new", "-out", f"{CERTIFICATE}.new"],
            PG_TIMEOUT, merged=True, env=DAEMON_ENV, setup=private_files)
        if status != 0:
            for path in (KEY, CERTIFICATE):
                Path(f"{path}.new").unlink(missing_ok=True)
            raise NoVerdict(f"openssl made no certificate in {lab.TLS}: {said.strip() or 'no end'}")
        os.replace(f"{KEY}.new", KEY)
        os.replace(f"{CERTIFICATE}.new", CERTIFICATE)
    KEY.chmod(0o600)
    CERTIFICATE.chmod(0o644)
    return lab.fingerprint(CERTIFICATE.read_text())


def private_files() -> None:
    """In openssl before its exec: what it writes, root's alone."""
    os.umask(0o077)


def certificate_for(listen: str) -> bool:
    status, said, _ = ending.run(["openssl", "x509", "-in", str(CERTIFICATE), "-noout", "-ext", "subjectAltName"],
                                 PG_TIMEOUT, merged=True, env=DAEMON_ENV)
    import ipaddress
    import re

    found = set()
    for text in re.findall(r"IP Address:([0-9A-Fa-f:.]+)", said):
        try:
            found.add(ipaddress.ip_address(text))
        except ValueError:
            continue
    return status == 0 and found == {ipaddress.ip_address(listen)}


def write_proxy_config(listen: str) -> None:
    """nginx on LISTEN: the API and the worker endpoint on the server's
    port, the publisher's websocket on its own, both over TLS; nothing
    logged of what passes (the requests carry tokens)."""
    for directory in ("", "temp"):
        lab.private_dir(PROXY / directory)
    bind = lab.url_host(listen)
    lab.write_if_changed(PROXY / "nginx.conf", f"""# Written by tools/lava-lab.
daemon off;
worker_processes 2;
pid {PROXY}/nginx.pid;
events {{ worker_connections 1024; }}
http {{
    access_log off;
    client_body_temp_path {PROXY}/temp/body;
    proxy_temp_path {PROXY}/temp/proxy;
    fastcgi_temp_path {PROXY}/temp/fastcgi;
    uwsgi_temp_path {PROXY}/temp/uwsgi;
    scgi_temp_path {PROXY}/temp/scgi;
    client_max_body_size 0;
    proxy_buffering off;
    proxy_request_buffering off;
    proxy_http_version 1.1;
    proxy_read_timeout 3600s;
    ssl_certificate {CERTIFICATE};
    ssl_certificate_key {KEY};
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache shared:lab:1m;
    server {{
        listen {bind}:{lab.SERVER_PORT} ssl;
        location {lab_health.URL_PATH} {{
            alias {lab_health.HEALTH}/jobs/;
        }}
        location / {{
            proxy_pass http://{HOST}:{lab.SERVER_PORT};
            proxy_set_header Host $http_host;
            proxy_set_header Connection "";
        }}
    }}
    server {{
        listen {bind}:{lab.PUBLISHER_PORT} ssl;
        location / {{
            proxy_pass http://{HOST}:{lab.PUBLISHER_PORT};
            proxy_set_header Host $http_host;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
        }}
    }}
}}
""", mode=0o600)


def worker_command(name: str, url: str, ws_url: str, directory: Path, log: Path) -> list[str]:
    """lava-worker's command line: its token in DIRECTORY/token."""
    return ["lava-worker", "--level", "INFO", "--name", name, "--log-file", str(log), "--url", url,
            "--ws-url", ws_url, "--token-file", str(directory / "token"), "--worker-dir", str(directory),
            "--ping-interval", str(PING_INTERVAL)]


def start(name: str, command: list[str]) -> list:
    """Starts a daemon in its own session and the lab's control group; its
    pid and start time. What it writes outside its log goes to STATE/logs/NAME.out."""
    logs = STATE / "logs"
    logs.mkdir(parents=True, exist_ok=True)
    with open(logs / f"{name}.out", "ab") as out:
        pid = ending.start_daemon(command, out=out, env=DAEMON_ENV, cwd="/", setup=into_cgroup)
    return [pid, lab.start_time(pid)]


def wait_online(state: dict, workers: list[str]) -> None:
    """Until the server answers, the publisher's websocket takes
    connections (where workers, the joined hosts' too, hear of their
    jobs), and every worker is Online."""
    server: Any = xmlrpc.client.ServerProxy(f"http://{lab.USER}:{state['token']}@{HOST}:{lab.SERVER_PORT}/RPC2")
    deadline = time.monotonic() + ONLINE_WAIT
    waiting = ["server", "publisher", *(["proxy"] if state.get("listen") else []), *workers]
    while waiting:
        for name in list(waiting):
            try:
                if name == "server":
                    server.system.version()
                elif name == "publisher":
                    socket.create_connection((HOST, lab.PUBLISHER_PORT), timeout=5).close()
                elif name == "proxy":
                    socket.create_connection((state["listen"], lab.PUBLISHER_PORT), timeout=5).close()
                elif lab.record(server.scheduler.workers.show(name)).get("state") != "Online":
                    continue
                waiting.remove(name)
            except (OSError, xmlrpc.client.Error):
                pass
        dead = [n for n, record in state["processes"].items() if not lab.running(record)]
        if dead:
            raise NoVerdict(f"{', '.join(sorted(dead))} ended: see {STATE / 'logs'}")
        if waiting and time.monotonic() > deadline:
            raise NoVerdict(f"not Online after {ONLINE_WAIT} s: {', '.join(waiting)}; see {STATE / 'logs'}")
        if waiting:
            time.sleep(0.5)


def stop_processes(records: list[list], wait: float = 20) -> None:
    """Ends daemons' sessions, all at once: SIGTERM, then SIGKILL to those
    still running after WAIT seconds (the publisher takes about ten to
    empty its queue)."""
    by_group = {record[0]: record for record in records}
    ending.stop_daemons(list(by_group), lambda group: lab.running(by_group[group]), wait)


def down(wait: bool = False) -> int:
    """Ends the lab's jobs (cancels those queued or running, or with WAIT
    waits for them), then stops the workers, the scheduler, the publisher
    and the server, PostgreSQL when the lab started it, then whatever is
    left in the lab's control group."""
    if os.geteuid() != 0:
        raise NoVerdict("down needs root (the lab's daemons run as root): run this as root")
    if STATE.is_dir():  # else no lab was ever up here: nothing to wait for
        one_at_a_time()
    state = lab.read_state()
    processes = state.get("processes", {})
    procs = CGROUP / "cgroup.procs"
    pids = [int(p) for p in procs.read_text().split()] if procs.is_file() else []
    joined = joined_online(state) if lab.running(processes.get("server")) else []
    ended = ""
    if lab.running(processes.get("server")):
        try:
            ended = end_jobs(wait)
        except Exception as error:  # Django's and the database's errors are of many kinds
            ended = f"the lab's jobs could not be ended ({lab.masked(str(error))})"
    stop_processes(list(processes.values()))
    if state.get("postgresql"):
        version, cluster = state["postgresql"].split()
        ending.run(["pg_ctlcluster", version, cluster, "stop", "-m", "fast"], PG_TIMEOUT)
    left = empty_cgroup()
    gone_from_proc(pids + [record[0] for record in processes.values()])
    unrecorded = ""
    if state:
        state["processes"], state["postgresql"] = {}, None
        try:
            lab.write_state(state)
        except NoVerdict as error:
            # The daemons are stopped all the same; the pids it keeps are
            # known by their start times never to be theirs again.
            unrecorded = str(error)
    if ended:
        say(f"down: {ended}")
    if unrecorded:
        say(f"down: {unrecorded}")
    # The publisher's internal socket, LAVA's default path.
    if processes.get("publisher") and Path("/tmp/lava.events").is_socket():
        Path("/tmp/lava.events").unlink()
    if joined:
        say(f"down: the workers of the joined hosts {', '.join(joined)} can take no job until the next up "
            "(they wait for the server)")
    if left:
        say(f"processes of the lab still run: {' '.join(map(str, left))}")
        return 2
    say("down: no process of the lab runs")
    return 0


# Seconds for the workers to end the jobs cancelled; then the jobs still
# on a worker that did not (its host lost) are ended as Canceled here.
CANCEL_WAIT = 60
LIVE_STATES = ("Submitted", "Scheduling", "Scheduled", "Running", "Canceling")


def end_jobs(wait: bool) -> str:
    """The lab's jobs that are not Finished: cancelled, or with WAIT
    waited for; what was done, or "" when none was left."""
    lab.django_setup()
    from django.db import transaction
    from lava_scheduler_app.models import TestJob

    live = [TestJob.STATE_REVERSE[name] for name in LIVE_STATES]
    ids = list(TestJob.objects.filter(state__in=live).values_list("id", flat=True))
    if not ids:
        return ""
    if wait:
        say(f"down: waiting for {len(ids)} jobs to end: {' '.join(map(str, ids))}")
        while TestJob.objects.filter(pk__in=ids, state__in=live).exists():
            time.sleep(1)
        return f"{len(ids)} jobs ended before the lab stopped"
    for pk in ids:
        with transaction.atomic():
            job = TestJob.objects.select_for_update().get(pk=pk)
            job.go_state_canceling()
            job.save()
    deadline = time.monotonic() + CANCEL_WAIT
    while TestJob.objects.filter(pk__in=ids, state__in=live).exists() and time.monotonic() < deadline:
        time.sleep(0.5)
    forced = []
    for pk in TestJob.objects.filter(pk__in=ids, state__in=live).values_list("id", flat=True):
        with transaction.atomic():
            job = TestJob.objects.select_for_update().get(pk=pk)
            device = job.actual_device
            job.go_state_finished(TestJob.HEALTH_CANCELED)
            job.failure_comment = (f"canceled by tools/lava-lab down: the worker "
                                   f"{device.worker_host.hostname if device and device.worker_host else 'none'} "
                                   "did not end it")
            job.save()
            forced.append(pk)
    return f"{len(ids)} jobs canceled ({' '.join(map(str, ids))})" + (
        f", {len(forced)} of them ended here as their workers did not" if forced else "")


def joined_online(state: dict) -> list[str]:
    """The hosts that `token` made workers for whose worker the server
    shows Online, with devices that are not retired."""
    server = xmlrpc.client.ServerProxy(f"http://{lab.USER}:{state.get('token')}@{HOST}:{lab.SERVER_PORT}/RPC2")
    online = []
    for host in state.get("hosts", []):
        try:
            shown = lab.record(server.scheduler.workers.show(host))
            if shown.get("state") == "Online" and any(
                    lab.record(server.scheduler.devices.show(device)).get("health") != "Retired"
                    for device in shown.get("devices", [])):
                online.append(host)
        except (OSError, xmlrpc.client.Error):
            pass
    return online


def gone_from_proc(pids: list[int], wait: float = 10) -> None:
    """Until the daemons have left /proc: reaped by whoever inherited
    them, not zombies any more."""
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline and any(Path(f"/proc/{pid}").exists() for pid in pids):
        time.sleep(0.1)


def empty_cgroup(cgroup: Path = CGROUP) -> list[int]:
    """Kills what is left in the lab's control group and removes it; the
    pids that would not end."""
    if not (cgroup / "cgroup.procs").is_file():
        return []
    if left := ending.kill_cgroup(cgroup):
        return left
    try:
        cgroup.rmdir()
    except OSError:
        pass
    return []
