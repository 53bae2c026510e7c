"""lava-lab's command line: up, submit, check, down, token, revoke, join,
leave, user and check-devices, each handed to the lab's own modules
(lab/lab.py, lab_up.py, lab_jobs.py, lab_hosts.py, lab_health.py)."""
from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

from ..lab import lab_health, lab_hosts, lab_jobs
from ..lab.lab import BUILTIN_WORKER, HOST_NAME, USER, check, default_devices, masked, read_state
from ..lab.lab_up import down, up, user
from ..process import scratch
from ..process.errors import NoVerdict, reason, say
from .usage import plain_message


USAGE = """\
usage: tools/lava-lab up [--devices N] [--workers W] [--listen ADDR]
       tools/lava-lab submit [--junit FILE] JOB...
       tools/lava-lab check JOB...
       tools/lava-lab down [--wait]
       tools/lava-lab token HOST [--devices N]
       tools/lava-lab revoke HOST
       tools/lava-lab join URL --token-file FILE
       tools/lava-lab leave
       tools/lava-lab user NAME [--admin]
       tools/lava-lab check-devices

A LAVA lab, as root: a server here, workers here and on hosts that join it.

up      installs what is missing (one apt call), starts PostgreSQL,
        lava-server on 127.0.0.1:8000, its publisher and scheduler, W
        workers (default 1; 0: the server alone) and N QEMU devices in all
        (default: half the cores, as many as the memory holds at 2 GiB a
        device), with a user and token of its own; waits until every
        worker is Online and prints the server's URL last. With --listen,
        the server and the publisher also serve ADDR, an address of this
        host, over TLS with the lab's own certificate (nginx in front),
        and up prints the https:// URL and the command a worker host runs
        to join. A second up changes nothing.
submit  submits each job through the server's API, waits for all of them,
        prints each job's cases and where it ran; --junit FILE writes the
        results as JUnit XML too (a suite a job, a case a case, unknown
        and skipped cases as skipped, a job without a verdict as an error
        case of its own). A job whose worker goes Offline while it runs
        (its host lost) is ended Incomplete.
check   runs lava-server's own submission check on each job file (no
        server needed).
down    cancels the lab's queued and running jobs (--wait: waits for
        them), then stops everything up started, leaving no process of the
        lab; the workers of joined hosts can take no job until the next up.
token   on the server: makes the worker HOST and its N QEMU devices
        (default 1) and writes the file HOST joins with, readable by root
        only: the worker's own token (no API right of any user), the
        server's URL and its certificate's fingerprint; prints its name.
revoke  on the server: retires HOST's devices, ends its jobs Incomplete
        and replaces its worker's token, so that its file joins no more.
join    on another host: installs a worker (one apt call), checks that
        the server at URL shows the certificate FILE names (else sends it
        nothing), checks the token, starts the worker of this host's name
        and waits until the server has answered it.
leave   on a joined host: stops its worker and tells the server it is
        Offline; its devices take no job until it joins again.
user    on the server: the account NAME of a person (--admin: LAVA's
        superuser) with a new password for the web pages and a new API
        token, printed once with the lavacli commands that use them.
check-devices  on the server: makes every device Unknown, so that LAVA
        runs its health check (the program's check on this machine's
        kernel, the job up writes; LAVA runs it too on each device that
        up or token adds, and on the lab's own as it starts), waits, and
        prints each device's health with the check's URL: Good when every
        case passed, else Bad, the job's link in the device's log.

Exit status: 0 when every job is Complete with every case passed (submit),
every job accepted (check), or the lab is up or down, the host joined or
left, every device Good (check-devices); 1 when a case failed or a device
is Bad; 2 when there is no verdict (the server refused a job, a job ended
Incomplete or Canceled or without cases, a case unknown or skipped, a
device's check did not run, the lab cannot start, the server refused the
token, a usage error).

see man -l man/lava-lab.1
"""


class UsageError(Exception):
    pass


def parse_args(argv: list[str]) -> argparse.Namespace:
    class Parser(argparse.ArgumentParser):
        def error(self, message):
            raise UsageError(plain_message(message))

    parser = Parser(prog="tools/lava-lab", add_help=False, allow_abbrev=False)
    parser.add_argument("-h", "--help", action="store_true")
    parser.add_argument("command", nargs="?")
    parser.add_argument("jobs", nargs="*")
    parser.add_argument("--devices")
    parser.add_argument("--workers")
    parser.add_argument("--listen")
    parser.add_argument("--token-file", type=Path)
    parser.add_argument("--junit", type=Path)
    parser.add_argument("--wait", action="store_true", default=None)
    parser.add_argument("--admin", action="store_true", default=None)
    args = parser.parse_intermixed_args(argv)
    if args.help:
        return args
    options = {"up": ("devices", "workers", "listen"), "submit": ("junit",), "check": (), "down": ("wait",),
               "token": ("devices",), "revoke": (), "join": ("token_file",), "leave": (), "user": ("admin",),
               "check-devices": ()}
    if args.command not in options:
        raise UsageError(f"unknown command {args.command}" if args.command else "no command given")
    for name in ("devices", "workers", "listen", "token_file", "junit", "wait", "admin"):
        if getattr(args, name) is not None and name not in options[args.command]:
            raise UsageError(f"{args.command} takes no --{name.replace('_', '-')}")
    if args.command in ("submit", "check") and not args.jobs:
        raise UsageError("no job given")
    if args.command in ("up", "down", "leave", "check-devices") and args.jobs:
        raise UsageError(f"{args.command} takes no job")
    if args.command in ("token", "revoke"):
        if len(args.jobs) != 1:
            raise UsageError(f"{args.command} takes one HOST")
        host_name(args.jobs[0])
    if args.command == "user" and (len(args.jobs) != 1 or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9.@+_-]{0,149}",
                                                                           args.jobs[0])):
        raise UsageError("user takes one NAME: letters, digits and .@+_-")
    if args.command == "user" and args.jobs[0] == USER:
        raise UsageError(f"{USER} is the lab's own user: name a person")
    if args.command == "join" and len(args.jobs) != 1:
        raise UsageError("join takes one URL, the server's")
    if args.command == "join" and args.token_file is None:
        raise UsageError("join needs --token-file FILE")
    for name, least in (("devices", 1), ("workers", 0)):
        value = getattr(args, name)
        if value is not None and not (re.fullmatch(r"[0-9]{1,3}", value) and int(value) >= least):
            raise UsageError(f"--{name} takes a whole number from {least} to 999")
    if args.workers == "0" and args.devices is not None:
        raise UsageError("--workers 0 takes no --devices: the server alone has none")
    if args.listen is not None:
        args.listen = listen_address(args.listen)
    return args


def host_name(text: str) -> str:
    """A joined host's name: one LAVA takes for a worker, and none of the
    lab's own workers and devices nor LAVA's built-in worker."""
    if not re.fullmatch(HOST_NAME, text):
        raise UsageError(f"not a host name: {text}")
    if text.startswith("lab-worker-") or text.startswith("lab-qemu-") or text.lower() == BUILTIN_WORKER:
        raise UsageError(f"{text} is a name of the lab's own workers and devices or LAVA's built-in worker: "
                         "name the host")
    return text


def listen_address(text: str) -> str:
    """--listen's address, one that names a single address of this host:
    neither the unspecified address, which would be every one, nor a
    loopback address, which the lab serves already."""
    import ipaddress

    try:
        address = ipaddress.ip_address(text.strip("[]"))
    except ValueError:
        raise UsageError(f"--listen takes an IP address, not {text}") from None
    if address.is_unspecified or address.is_loopback or address.is_multicast:
        raise UsageError(f"--listen takes one address of this host, not {address}")
    return str(address)


def main(argv: list[str]) -> int:
    try:
        args = parse_args(argv)
    except UsageError as error:
        say(str(error))
        print(USAGE.split("\n\n", 1)[0], file=sys.stderr)
        return 2
    if args.help:
        print(USAGE, end="")
        return 0
    scratch.sweep()  # what killed runs of the tools left
    # Under errors.guarded: a NoVerdict's message is the line that says
    # why, with no secret in it.
    try:
        return run(args)
    except NoVerdict as error:
        raise NoVerdict(masked(str(error))) from None
    except Exception as error:  # noqa: BLE001 - each reason masked the same way
        raise NoVerdict(masked(f"no verdict: {reason(error)}")) from None


def run(args: argparse.Namespace) -> int:
    if args.command == "down":
        return down(bool(args.wait))
    if args.command == "check":
        return check(args.jobs)
    if os.geteuid() != 0:
        raise NoVerdict(f"{args.command} needs root (it installs LAVA and runs it): run this as root")
    if args.command == "submit":
        return lab_jobs.submit(args.jobs, args.junit, read_state())
    if args.command == "check-devices":
        return lab_health.check_devices(read_state())
    if args.command == "user":
        return user(args.jobs[0], bool(args.admin))
    if args.command in ("token", "revoke", "join", "leave"):
        if args.command == "token":
            return lab_hosts.token(args.jobs[0], int(args.devices) if args.devices else 1)
        if args.command == "revoke":
            return lab_hosts.revoke(args.jobs[0])
        if args.command == "join":
            return lab_hosts.join(args.jobs[0], args.token_file)
        return lab_hosts.leave()
    workers = int(args.workers or 1)
    devices = int(args.devices) if args.devices else default_devices() if workers else 0
    return up(devices, workers, args.listen)
