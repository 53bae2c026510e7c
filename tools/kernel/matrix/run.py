"""A run of kernel-matrix: Debian's kernels of each declared guest, judged by
check-kernel with each of the guest's builds, and the host's kernel judged
by running its builds directly; a line per cell as it ends, then the table
of kernel by build. The run is its steps in turn: planning (planning.py),
running (running.py), remembering (remembering.py) and reporting
(reporting.py)."""
from __future__ import annotations

import os
import sys
import time
from pathlib import Path

from ..debian import archive as archive_module
from ..debian.archive import Archive
from ..debian.base import ArchiveError
from ..debian.cache import Cache, default_cache
from ..debian.sources import Archives, find_archives, machine_sources
from ..guests import Build, all_guests, host_guest
from ..judge.result import utc_now
from ..make import programs as make_programs
from ..process import packages
from ..process.errors import NoVerdict
from ..process.files import unwritable_directory, unwritable_file
from . import history, output, runtime_cells
from .planning import Planner, Programs, cell_order, planned, selected_plans, wanted_releases
from .remembering import Remembered
from .reporting import Finished, report
from .request import MatrixRequest, Selection, Unavailable
from .running import Judges, Scheduler, Timings, default_jobs, groups

TOOL = "kernel-matrix"


# What the run needs from the machine.


def what_the_cells_need(selection: Selection) -> list[str]:
    """Everything the cells the selection keeps need, and nothing else,
    for one install before any cell starts: cells that ran at once would
    each install it, and apt lets only one of them at a time. The cells
    are those selected_plans makes: each guest's with a release and a
    build kept (its boot, its init's build), the host's (its builds) and
    the runtimes'; each as its own layer declares it."""
    items: list[str] = []
    builds: list[Build] = []
    host = host_guest(os.uname().machine)
    if host is not None and selection.guest(host):
        if selection.release("host"):
            builds += [b for b in host.builds if selection.build(b)]
        if selection.release(runtime_cells.RELEASE):
            needed, runtime_builds = runtime_cells.needs(selection.build)
            items += needed
            builds += runtime_builds
    for guest in filter(selection.guest, all_guests()):
        judged = [b for d in guest.kernels if any(map(selection.release, d.releases))
                  for b in guest.builds if (d.builds is None or b.name in d.builds) and selection.build(b)]
        if not judged:
            continue
        items += guest.boot.needs()
        builds += [*judged, guest.init_build]
    for build in builds:
        items.extend(make_programs.needs(build))
    return list(dict.fromkeys(items))


def refuse_unwritable(request: MatrixRequest) -> None:
    """What the run writes at its end can be written: found now, not after
    every cell ran."""
    for problem in (unwritable_file("--html", request.html), unwritable_directory("--lava-jobs", request.lava_jobs),
                    unwritable_file("--result", request.result)):
        if problem:
            raise Unavailable(problem)


def opened(request: MatrixRequest, needs: list[str]) -> tuple[Archives, Cache]:
    """This machine's Debian archives and the kernel cache the run fetches
    into, then NEEDS, what the cells need, installed in one call."""
    etc = Path(os.environ.get("TSC_APT_ETC", "/etc/apt"))
    where = request.cache or default_cache()
    if where.exists() and not where.is_dir():
        raise Unavailable(f"the cache {where} is not a directory")
    try:
        # Reading the machine's sources needs apt's own tools and module;
        # the cells' needs wait until an archive was found: a machine with
        # none gets nothing else installed.
        packages.need(*archive_module.NEEDS)
        archives = find_archives(machine_sources(etc), wanted_releases())
        cache = Cache(where)
        packages.need(*needs)
    except NoVerdict as error:
        raise Unavailable(str(error)) from error
    except ArchiveError as error:
        raise Unavailable(str(error)) from None
    return archives, cache


def locked(cache: Cache, sink) -> None:
    """Takes the cache's lock, after another run that holds it."""
    try:
        if not cache.lock(wait=False):
            sink.note(f"waiting for another kernel-matrix run that fetches into {cache.root}")
            cache.lock()
    except OSError as error:
        # The cache's lock, or what else in it failed, when it is not the cache itself.
        what = "" if error.filename in (None, str(cache.root)) else f"{error.filename}: "
        raise Unavailable(f"cannot use the cache {cache.root}: {what}{error.strerror}") from None
    except ArchiveError as error:
        raise Unavailable(str(error)) from None


def run(request: MatrixRequest, work: Path) -> int:
    """The run, its children's results kept in WORK; its exit status."""
    started, started_at = time.monotonic(), utc_now()
    refuse_unwritable(request)
    sink = output.Progress(TOOL, sys.stderr, sys.stderr.isatty(), sys.stdout if request.format == "text" else sys.stderr)
    selection = Selection(request)
    archives, cache = opened(request, ["nice=coreutils", *what_the_cells_need(selection)])
    locked(cache, sink)
    remembered = Remembered(cache.root, request.since, history.filters(request.releases, request.guests, request.builds), sink)
    archive = Archive(archives, cache, request.refresh)
    if remembered.problem:
        archive.note(f"the runs' history: {remembered.problem}")
    if archives.security is None:
        archive.note("no security archive in this machine's apt sources: the -security suites are not read")
    timings = Timings(cache.root / "timings.json")
    programs = Programs()
    planner = Planner(archive, programs, request.timeout)
    planner.modules_used = bool(request.lava_jobs)
    plans = selected_plans(planner, selection)
    if not plans:
        raise Unavailable("the filters keep no cell")
    archive.progress = sink.download
    judges = Judges(request.timeout, work, programs)
    jobs = request.jobs or default_jobs()
    scheduler = Scheduler(jobs, judges, timings.expected, sink.cell)
    for cells in planned(plans):
        for group in groups(cells, judges.together):
            scheduler.put(group)
    fetched = time.monotonic() - started
    cache.unlock()
    cells = scheduler.judged()
    sink.close()
    cells.sort(key=cell_order())
    timings.save(cells)
    remembered.keep(cells, request.command)
    if remembered.problem and remembered.compared is not None:
        archive.note(f"the runs' history: {remembered.problem}")
    return report(request, Finished(cells, started, started_at, fetched, jobs, list(dict.fromkeys(archive.notes)), remembered), sink)
