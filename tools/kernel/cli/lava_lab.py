"""lava-lab's command line: up, submit, check and down, each handed to the
lab's own modules (lava/lab.py, lab_up.py, lab_jobs.py)."""
from __future__ import annotations

import argparse
import os
import re
import sys
from pathlib import Path

from ..lava import lab_jobs
from ..lava.lab import check, default_devices, read_state
from ..lava.lab_up import down, up
from ..process import scratch
from ..process.errors import NoVerdict, say
from .usage import plain_message


USAGE = """\
usage: tools/lava-lab up [--devices N] [--workers W]
       tools/lava-lab submit [--junit FILE] JOB...
       tools/lava-lab check JOB...
       tools/lava-lab down

A LAVA lab on this machine, as root.

up      installs what is missing (one apt call), starts PostgreSQL,
        lava-server on 127.0.0.1:8000, its publisher and scheduler, W
        workers (default 1) and N QEMU devices in all (default: half the
        cores, as many as the memory holds at 2 GiB a device), with a user
        and token of its own; waits until every worker is Online and
        prints the server's URL last. A second up changes nothing.
submit  submits each job through the server's API, waits for all of them,
        prints each job's cases and where it ran; --junit FILE writes the
        results as JUnit XML too (a suite a job, a case a case, unknown
        and skipped cases as skipped, a job without a verdict as an error
        case of its own).
check   runs lava-server's own submission check on each job file (no
        server needed).
down    stops everything up started, leaving no process of the lab.

Exit status: 0 when every job is Complete with every case passed (submit),
every job accepted (check), or the lab is up or down; 1 when a case
failed; 2 when there is no verdict (the server refused a job, a job ended
Incomplete or Canceled or without cases, a case unknown or skipped, the
lab cannot start, a usage error).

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
    parser.add_argument("--junit", type=Path)
    args = parser.parse_intermixed_args(argv)
    if args.help:
        return args
    options = {"up": ("devices", "workers"), "submit": ("junit",), "check": (), "down": ()}
    if args.command not in options:
        raise UsageError(f"unknown command {args.command}" if args.command else "no command given")
    for name in ("devices", "workers", "junit"):
        if getattr(args, name) is not None and name not in options[args.command]:
            raise UsageError(f"{args.command} takes no --{name}")
    if args.command in ("submit", "check") and not args.jobs:
        raise UsageError("no job given")
    if args.command in ("up", "down") and args.jobs:
        raise UsageError(f"{args.command} takes no job")
    for name in ("devices", "workers"):
        value = getattr(args, name)
        if value is not None and not re.fullmatch(r"[1-9][0-9]{0,2}", value):
            raise UsageError(f"--{name} takes a whole number from 1 to 999")
    return args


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
    # Under errors.guarded: a NoVerdict's message is the line that says why.
    if args.command == "down":
        return down()
    if args.command == "check":
        return check(args.jobs)
    if os.geteuid() != 0:
        raise NoVerdict(f"{args.command} needs root (it installs LAVA and runs it): run this as root")
    if args.command == "submit":
        return lab_jobs.submit(args.jobs, args.junit, read_state())
    return up(int(args.devices) if args.devices else default_devices(), int(args.workers or 1))
