"""kernel-matrix's command line: the cells' filters and the run's options,
made into one request (matrix/request.py), then the run (matrix/run.py)
with its scratch directory, and everything it started ended on every way
out."""
from __future__ import annotations

import argparse
import os
import shutil
from pathlib import Path

from ..debian.base import CHILDREN
from ..debian.cache import discard_all
from ..guests import all_guests, host_guest
from ..judge import kcidb
from ..matrix.cell import RUNTIME
from ..matrix.request import MatrixRequest
from ..matrix.run import TOOL, run
from ..matrix.running import default_jobs
from ..process import scratch
from .usage import MOST_AT_ONCE, MOST_SECONDS, Parser, UsageError, repeatable_choice


DESCRIPTION = """\
Judges Debian's kernels of every declared guest architecture with
tools/check-kernel and every build the guest runs: each release's default
kernel of each declared flavour and each newer series it ships, at the
newest version across the release, -updates and -security suites; and the
host's kernel with the builds it runs directly. Prints a line per cell as it
ends, then a table of kernel by build for each guest and a closing line.
--release, --guest and --build (each repeatable) keep the cells they name:
only those are judged and downloaded."""


EPILOG = """\
Exit status: 0 when every judged cell passes or gives its known outcome
(cells not judged, each with its reason, do not count), 1 when a cell fails, 2 when none fails but a cell
gets no verdict, or the matrix cannot run, or the command line is wrong."""


def choices() -> dict[str, list[str]]:
    """The names each filter takes, as the tables show them."""
    shown = [g for g in all_guests() if g.kernels or g is host_guest(os.uname().machine)]
    releases = ["host", RUNTIME] + list(dict.fromkeys(r for g in shown for k in g.kernels for r in k.releases))
    builds = list(dict.fromkeys(b.name for g in shown for b in g.builds))
    return {"release": releases, "guest": [g.name for g in shown], "build": builds}


def parser() -> Parser:
    made = Parser(TOOL, prog="tools/kernel-matrix", description=DESCRIPTION, epilog=EPILOG,
                  formatter_class=argparse.RawDescriptionHelpFormatter)
    names = choices()
    made.add_argument("--release", action="append", metavar="R", help=f"judge the cells of release R only ({', '.join(names['release'])})")
    made.add_argument("--guest", action="append", metavar="G", help=f"judge the cells of guest G only ({', '.join(names['guest'])})")
    made.add_argument("--build", action="append", metavar="B", help=f"judge the cells of build B only ({', '.join(names['build'])})")
    made.add_argument("--cache", type=Path, metavar="DIR", help="where the kernels are kept (default: $TSC_KERNEL_CACHE, else ${XDG_CACHE_HOME:-~/.cache}/trace-survival-check/kernels)")
    made.add_argument("--refresh", action="store_true", help="ask the archive for every release's lists now (otherwise the lists fetched before are read as they are for a day, or until their Valid-Until)")
    made.add_argument("--timeout", type=int, default=120, metavar="S", help="check-kernel's time-out for each guest, and each host cell's (default 120)")
    made.add_argument("--jobs", type=int, metavar="N", help=f"cells at once (default: one per core, as many as free memory holds; here {default_jobs()})")
    made.add_argument("--format", choices=("text", "ktap"), default="text", metavar="text|ktap", help="text (the default), or KTAP on standard output with the lines of each cell on standard error")
    made.add_argument("--html", type=Path, metavar="FILE", help="also write the run as one self-contained HTML page")
    made.add_argument("--result", type=Path, metavar="FILE", help="also write the run as one JSON document: every cell, "
                      "what it judged and its cases, times in UTC")
    made.add_argument("--kcidb", type=Path, metavar="FILE",
                      help="also write the run as one document of KCIDB's I/O schema 5.3 (KernelCI's results database)")
    made.add_argument("--kcidb-origin", metavar="O", default=kcidb.ORIGIN,
                      help=f"the origin of --kcidb's objects, made of a-z, 0-9 and _ (default {kcidb.ORIGIN})")
    made.add_argument("--lava-jobs", type=Path, metavar="DIR", help="also write a LAVA job per guest cell into DIR")
    made.add_argument("--since", metavar="FILE|RUN", help="say what changed since run RUN of the cache's history, or since the newest run "
                      "kept in the history FILE (default: since the newest earlier run with a cell of this one)")
    return made


def parse_args(argv: list[str]) -> MatrixRequest:
    """The run the options ask for; raises UsageError."""
    made = parser()
    args = made.parse_args(argv)
    if args.timeout < 1:
        made.error("--timeout takes whole seconds, at least 1")
    if args.timeout > MOST_SECONDS:
        made.error(f"--timeout takes whole seconds, at most {MOST_SECONDS}")
    if args.jobs is not None and args.jobs < 1:
        made.error("--jobs takes a number, at least 1")
    if args.jobs is not None and args.jobs > MOST_AT_ONCE:
        made.error(f"--jobs takes a number, at most {MOST_AT_ONCE}")
    kept = {option: tuple(repeatable_choice(made, getattr(args, option), f"--{option}", valid))
            for option, valid in choices().items()}
    if not kcidb.ORIGIN_PATTERN.fullmatch(args.kcidb_origin):
        made.error(f"--kcidb-origin takes a-z, 0-9 and _ only, not {args.kcidb_origin}")
    # Found before any cell runs, not after them all.
    problem = kcidb.unwritable(args.kcidb)
    if problem:
        made.error(problem)
    return MatrixRequest(releases=kept["release"], guests=kept["guest"], builds=kept["build"], cache=args.cache,
                         refresh=args.refresh, timeout=args.timeout, jobs=args.jobs, format=args.format, html=args.html,
                         result=args.result, kcidb=args.kcidb, kcidb_origin=args.kcidb_origin, lava_jobs=args.lava_jobs,
                         since=args.since, command=tuple(argv))


def main(argv: list[str]) -> int:
    """Under errors.guarded (as_is=(Unavailable,), at_once=True): its
    workers may still wait on children a stop has ended."""
    try:
        request = parse_args(argv)
    except UsageError as error:
        return parser().refuse(error)
    work: Path | None = None
    try:
        work = scratch.make(TOOL)
        return run(request, work)
    finally:
        # What the run started ends with it: the cells' check-kernels and
        # their guests, the transfers, the half-written files.
        CHILDREN.stop_all()
        discard_all()
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)
