"""A LAVA lab: PostgreSQL, lava-server (on 127.0.0.1, and on the one
address that --listen names), its publisher and scheduler, workers and QEMU
devices, started from the command lines of their units (PID 1 need not be
systemd, and Debian's policy may forbid starting services), all in one
control group so that `down` leaves no process of it. Other hosts join it
with a token the server made for them alone (`token`, then `join` there).
`submit` sends jobs through the server's XML-RPC API and judges each job by
its health and its cases; `check` runs lava-server's own submission check
on job files, without a server.

LAVA's code runs in Debian's Python (/usr/bin/python3), this tool's own.
"""
from __future__ import annotations

import json
import os
from pathlib import Path

from ..process import capacity, ending
from ..process.errors import NoVerdict
from ..process.packages import need

REPO = Path(__file__).resolve().parents[3]
DEBIAN_PYTHON = "/usr/bin/python3"
STATE = Path("/var/lib/lava-lab")  # lab.json, the token, logs, workers' directories, hosts' tokens
JOINED = Path("/var/lib/lava-lab-host")  # on a host that joined a lab: joined.json, its token, its worker's directory
CGROUP = Path("/sys/fs/cgroup/unified/lava-lab")
HOST = "127.0.0.1"
SERVER_PORT, PUBLISHER_PORT, EVENT_PORT = 8000, 8001, 5500
USER = "lava-lab"
# LAVA's own worker, which every server has: no host may take its name.
BUILTIN_WORKER = "example.com"
# The lab's certificate for the address it listens on, and its key: the
# key root's alone (the reverse proxy's master, root, reads it).
TLS = STATE / "tls"
# What LAVA takes for a worker's name: a host name, or a name of its
# domain.
HOST_NAME = r"[A-Za-z0-9]([A-Za-z0-9-]{0,62})(\.[A-Za-z0-9]([A-Za-z0-9-]{0,62}))*"
SETTINGS = Path("/etc/lava-server/settings.d/50-lava-lab.yaml")
DISPATCHER_D = Path("/etc/lava-server/dispatcher.d")
DEVICES = Path("/etc/lava-server/dispatcher-config/devices")
SERVER_SCHEMA = "/usr/lib/python3/dist-packages/lava_scheduler_app/schema.py"
# What one device's job takes at most: libguestfs's appliance while it
# writes the overlay disk, then the guest.
DEVICE_MEMORY = 2 << 30
# The daemons' environment: Debian's commands first, nothing of the caller's.
DAEMON_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8"}


def default_devices() -> int:
    """Half the cores (QEMU under TCG keeps about one busy), as many as the
    available memory holds."""
    return capacity.at_once(DEVICE_MEMORY, cores_each=2)


# Installing, and the submission check.


def lab_needs() -> list[str]:
    """What a lab needs, WHAT=PACKAGE as packages.need takes them: the
    server, PostgreSQL, and what a worker needs."""
    return [f"{SERVER_SCHEMA}=lava-server", "gunicorn3=lava-server", "pg_ctlcluster=postgresql", *worker_needs()]


def worker_needs() -> list[str]:
    """What a worker host needs: the dispatcher, a kernel of this machine
    for libguestfs, and the emulator of every guest LAVA's QEMU type runs."""
    from ..guests import all_guests, default_build, guests_running
    from ..lava.jobs import lava_arch

    default_arch = guests_running(default_build().name)[0].kernels[0].debian_arch
    host_arch = ending.run(["dpkg", "--print-architecture"], 60)[1].strip() or default_arch
    emulators = sorted({item for g in all_guests() if lava_arch(g) for item in g.boot.needs()})
    return ["lava-worker=lava-dispatcher", f"/boot/vmlinuz-*=linux-image-{host_arch}", *emulators]


# Run in Debian's Python: the job files' names as arguments; prints a line
# for each, "ok" or why the server refuses it.
CHECK_PROGRAM = """\
import sys
import yaml
from django.conf import settings
settings.configure(EXTRA_CONTEXT_VARIABLES=[])
from lava_common.schemas import validate
from lava_scheduler_app.schema import SubmissionException, validate_submission
for name in sys.argv[1:]:
    try:
        with open(name) as job:
            data = yaml.safe_load(job)
        validate_submission(data)
        validate(data, strict=False, extra_context_variables=[])
        print("ok")
    except (OSError, UnicodeDecodeError, yaml.YAMLError, SubmissionException, Exception) as error:
        print(" ".join(str(error).split()) or type(error).__name__)
"""


CHECK_TIMEOUT = 600


def refusals(jobs: list[str]) -> list[str]:
    """For each job file, "" when lava-server's submission check and the
    dispatcher's own schema accept it, else the reason."""
    need(f"{SERVER_SCHEMA}=lava-server")
    status, out, err = ending.run([DEBIAN_PYTHON, "-c", CHECK_PROGRAM, *jobs], CHECK_TIMEOUT)
    lines = out.splitlines()
    if status != 0 or len(lines) != len(jobs):
        said = err.strip().splitlines()[-1:] if status is not None else [f"no end within {CHECK_TIMEOUT} s"]
        raise NoVerdict(f"lava-server's submission check did not run: {said}")
    return ["" if line == "ok" else line for line in lines]


def check(jobs: list[str]) -> int:
    from ..process.files import MOST_JOB_BYTES, unreadable_input

    for job in jobs:
        if problem := unreadable_input(Path(job), "LAVA job", MOST_JOB_BYTES):
            raise NoVerdict(problem)
    refused = 0
    for job, reason in zip(jobs, refusals(jobs)):
        print(f"{job}: {'accepted' if not reason else 'refused: ' + reason}")
        refused += bool(reason)
    print(f"lava-lab: {len(jobs) - refused} accepted, {refused} refused")
    return 2 if refused else 0


# The lab's state: what up started, kept in STATE/lab.json.


def read_state() -> dict:
    try:
        return json.loads((STATE / "lab.json").read_text())
    except (OSError, ValueError):
        return {}


def private_dir(path: Path, mode: int = 0o700, group: str | None = None) -> None:
    """A directory for root alone (the lab's state holds its tokens), or
    for root and GROUP to enter, MODE's group bits, when a daemon that
    runs as GROUP writes its log there."""
    import shutil

    path.mkdir(mode=0o700, parents=True, exist_ok=True)
    if group:
        shutil.chown(path, "root", group)
    path.chmod(mode)


def write_state(state: dict) -> None:
    STATE.mkdir(mode=0o700, parents=True, exist_ok=True)
    write_whole(STATE / "lab.json", json.dumps(state, indent=1, sort_keys=True) + "\n")  # the lab's token is in it


def write_whole(path: Path, text: str) -> None:
    """PATH, root's alone, replaced whole or not at all: on a full disk
    the old one stays and no PATH.new is left; the error names PATH."""
    new = path.with_name(path.name + ".new")
    try:
        descriptor = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as out:
            out.write(text)
        os.replace(new, path)
    except OSError as error:
        new.unlink(missing_ok=True)
        raise NoVerdict(f"could not write {path}: {error.strerror or error}") from None


def record(value: object) -> dict:
    """A record the server's API returned (a struct of XML-RPC), or an
    empty one for anything else."""
    return value if isinstance(value, dict) else {}


def start_time(pid: int) -> int | None:
    """When the process began, in clock ticks since boot: with its pid, it
    tells a daemon from a later process that got the same pid."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
        return int(stat[stat.rindex(")") + 2:].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def running(record: list | None) -> bool:
    """Whether the daemon recorded as [pid, start time] still runs."""
    return isinstance(record, list) and len(record) == 2 and start_time(record[0]) == record[1] is not None


def url_host(address: str) -> str:
    """The address as a URL's host: an IPv6 address in brackets."""
    return f"[{address}]" if ":" in address else address


def write_if_changed(path: Path, text: str, owner: str | None = None, mode: int = 0o644) -> None:
    """Writes PATH only when its text differs: a second up changes nothing."""
    import shutil

    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.is_file() or path.read_text() != text:
        path.write_text(text)
        path.chmod(mode)
    if owner:
        shutil.chown(path, owner, owner)
        shutil.chown(path.parent, owner, owner)


def django_setup() -> None:
    """LAVA's server code in this process, on the lab's database (as root
    here: what the lab's operator may do). What LAVA's code logs on its
    way (its event bus's defaults) is not this tool's to say."""
    import logging

    os.environ["DJANGO_SETTINGS_MODULE"] = "lava_server.settings.prod"
    logging.disable(logging.CRITICAL)
    import django

    django.setup()


def fingerprint(pem: str) -> str:
    """A certificate's SHA-256 fingerprint, as openssl shows it."""
    import hashlib
    import ssl

    digest = hashlib.sha256(ssl.PEM_cert_to_DER_cert(pem)).hexdigest().upper()
    return ":".join(digest[i:i + 2] for i in range(0, len(digest), 2))


# Secrets kept out of every message.

# user:SECRET@ in a URL, as xmlrpc.client's errors show it.
URL_CREDENTIALS = r"(?<=[A-Za-z0-9+.-]://)([^/:@\s]*):[^@\s/]+@"


def known_secrets() -> list[str]:
    """The lab's token, its hosts' and a joined host's, as they are kept
    here (only root reads them)."""
    def listed(directory: Path, pattern: str) -> list[Path]:
        try:  # not root: none to read
            return sorted(directory.glob(pattern))
        except OSError:
            return []

    found = []
    for path in [STATE / "token", *listed(STATE / "workers", "*/token"), JOINED / "worker" / "token"]:
        try:
            found.append(path.read_text().strip())
        except (OSError, UnicodeDecodeError):
            continue
    found.append(str(read_state().get("token") or ""))
    for path in listed(STATE / "tokens", "*"):
        try:
            found.append(str(json.loads(path.read_text()).get("token") or ""))
        except (OSError, ValueError, AttributeError):
            continue
    return [secret for secret in found if len(secret) >= 8]


def masked(text: str, secrets: list[str] | None = None) -> str:
    """TEXT with the credentials of any URL and every secret of SECRETS
    (by default the lab's) shown as ***."""
    import re

    text = re.sub(URL_CREDENTIALS, r"\1:***@", text)
    for secret in sorted(known_secrets() if secrets is None else secrets, key=len, reverse=True):
        text = text.replace(secret, "***")
    return text
