"""lava-local's command line: LAVA jobs run here through LAVA's own
dispatcher, or written for kernel directories (lava/jobs.py)."""
from __future__ import annotations

import argparse
import dataclasses
from pathlib import Path

from .. import guests
from ..lava.jobs import default_parallel, run_jobs, write_by_hand
from ..process import scratch
from ..process.errors import NoVerdict
from ..process.files import unwritable_directory, unwritable_file
from .usage import MOST_AT_ONCE, Parser, UsageError


SYNOPSIS = """\
usage: tools/lava-local [--jobs N] [--logs DIR] [--junit FILE] JOB...
       tools/lava-local --write-jobs DIR [--build BUILD] [--release NAME] [--url-base URL] KERNEL_DIR...
"""


USAGE = """\
Runs LAVA job definitions for the QEMU device type on this machine with
LAVA's own dispatcher (lava-run), offline: renders a device dictionary from
lava-server's qemu.jinja2 for each job's context, runs the job in a
temporary directory, prints each test case's recorded result and removes
what it made. Run as root: it installs what it needs (lava-dispatcher, a
kernel for libguestfs, QEMU) and lava-run needs root itself.

With --write-jobs, writes a job and its ramdisk into DIR for each kernel
directory (the kernel cache's layout: vmlinuz, package, modules/, config)
and the build --build (default amd64) on the guest that boots the image,
refused when that guest or the kernel's config cannot run the build; the
kernel's Debian release is --release, else the one the cache recorded (of
a directory made by hand, its name's first word). Modules the cache left
out are fetched. Root is not needed. The jobs
fetch the kernel and the ramdisk from this machine's files, or with
--url-base from URL/NAME.vmlinuz and URL/NAME.cpio.gz (the kernel is then
copied into DIR too): serve DIR there to submit the jobs to a lab.

With --junit FILE, writes the results as JUnit XML too: a test suite a
job, a test case a case (unknown and skipped cases as skipped, with the
reason), a job without a verdict as an error case of its own.

Exit status: 0 when every case of every job passed, 1 when a case failed,
2 when nothing could be judged (LAVA missing, not root, no such job, a job
that ended before its cases, a kernel directory without a job).
See man/lava-local.1; for a lab with a server, tools/lava-lab.
"""


@dataclasses.dataclass(frozen=True)
class LavaLocalRequest:
    """lava-local's command line, read: jobs to run, or jobs to write."""

    paths: tuple[Path, ...]  # job definitions, or kernel directories with write_jobs
    write_jobs: Path | None
    build: str
    release: str | None
    url_base: str | None
    jobs: int
    logs: Path | None
    junit: Path | None


def parser() -> Parser:
    parser = Parser(
        "lava-local", prog="tools/lava-local", usage=SYNOPSIS.removeprefix("usage: ").rstrip("\n"), description=USAGE,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("paths", nargs="*", metavar="JOB", help="LAVA job definitions, or kernel directories with --write-jobs")
    parser.add_argument("--write-jobs", metavar="DIR", type=Path, help="write jobs for KERNEL_DIRs into DIR")
    parser.add_argument("--build", metavar="BUILD", default=guests.default_build().name,
                        help=f"the build of the jobs written (default {guests.default_build().name})")
    # The option's first name, kept for the command lines that use it.
    parser.add_argument("--arch", dest="build", help=argparse.SUPPRESS)
    parser.add_argument("--release", metavar="NAME", help="the kernels' Debian release (default: the one the cache recorded)")
    parser.add_argument("--url-base", metavar="URL", help="where a lab's workers will fetch DIR's files from")
    parser.add_argument("--jobs", metavar="N", type=int, default=default_parallel(),
                        help=f"jobs run at once (default: one per core, as many as free memory holds; here {default_parallel()})")
    # The option's first name, kept for the command lines that use it.
    parser.add_argument("--parallel", dest="jobs", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--logs", metavar="DIR", type=Path, help="keep each job's lava-run log as DIR/JOB.log")
    parser.add_argument("--junit", metavar="FILE", type=Path, help="write the results as JUnit XML into FILE too")
    return parser


def parse_args(argv: list[str], made: Parser) -> LavaLocalRequest:
    """The options, each checked; a UsageError names the first wrong one."""
    args = made.parse_args(argv)
    if args.jobs > MOST_AT_ONCE:
        made.error(f"--jobs takes a number, at most {MOST_AT_ONCE}")
    if args.junit is not None and args.write_jobs is not None:
        raise UsageError("--junit is for running jobs, not with --write-jobs")
    return LavaLocalRequest(tuple(Path(p) for p in args.paths), args.write_jobs, args.build, args.release, args.url_base,
                            args.jobs, args.logs, args.junit)


def main(argv: list[str]) -> int:
    made = parser()
    try:
        args = parse_args(argv, made)
    except UsageError as error:
        return made.refuse(error)
    # Under errors.guarded: a NoVerdict's message is the line that says why.
    scratch.sweep()
    for option, directory in (("--write-jobs", args.write_jobs), ("--logs", args.logs)):
        if problem := unwritable_directory(option, directory):
            raise NoVerdict(problem)
    if args.junit is not None and args.junit.is_dir():
        raise NoVerdict(f"--junit {args.junit} is a directory")
    if args.junit is not None and not args.junit.parent.is_dir():
        raise NoVerdict(f"--junit {args.junit}: no directory {args.junit.parent} to write it in")
    if problem := unwritable_file("--junit", args.junit):
        raise NoVerdict(problem)
    if args.write_jobs is not None:
        return write_by_hand(args.write_jobs, args.build, list(args.paths), args.release, args.url_base)
    if not args.paths:
        raise NoVerdict("no job given")
    if args.logs is not None:
        args.logs.mkdir(parents=True, exist_ok=True)
    return run_jobs(list(args.paths), max(1, args.jobs), args.logs, args.junit)
