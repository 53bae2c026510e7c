"""Reporting a run of kernel-matrix once its cells are judged: the table,
the reasons and the closing line as text, or KTAP; the files asked for
(the LAVA jobs, the page, KCIDB's document, --result's); and the run's
exit status by its cells."""
from __future__ import annotations

import dataclasses
import time
from pathlib import Path

from ..judge import kcidb
from ..judge.result import utc_now
from ..lava.jobs import write_jobs
from ..process.errors import NoVerdict, printable
from ..process.errors import reason as reason_of_fault
from ..process.files import write_output
from . import document, output
from . import kcidb as kcidb_cells
from .cell import FAIL, KNOWN, PASS, Cell
from .output import ktap, reasons, summary, table
from .remembering import Remembered
from .request import MatrixRequest


@dataclasses.dataclass
class Finished:
    """A run whose cells are judged, as its report says it: when it
    started (STARTED on the monotonic clock, STARTED_AT in UTC), how long
    finding and fetching the kernels took, how many cells ran at once,
    the run's notes and what it remembered."""

    cells: list[Cell]
    started: float
    started_at: str
    fetched: float
    jobs: int
    notes: list[str]
    remembered: Remembered


def write_lava_jobs(cells: list[Cell], directory: Path, sink) -> list[str]:
    """Writes a LAVA job for each guest cell with a kernel, a line to SINK
    as each is written (its ramdisk takes seconds); says what was written
    and why a cell has none."""
    def written(job: Path, number: int, of: int) -> None:
        sink.note(f"--lava-jobs: {number} of {of}: {job.name}")

    try:
        jobs = write_jobs([c for c in cells if c.kernel is not None], directory, written=written, option="--lava-jobs")
    except (OSError, ValueError, NoVerdict) as error:
        return [f"--lava-jobs: could not write the jobs: {reason_of_fault(error)}"]
    lines = [f"{len(jobs.written)} LAVA jobs written to {directory}"]
    lines += [f"no LAVA job for {cell.name}: {reason}" for cell, reason in jobs.skipped]
    return lines


def write_html(path: Path, cells: list[Cell], seconds: float, notes: list[str], remembered: Remembered | None = None,
               command: tuple[str, ...] = ()) -> str:
    """Writes the run's page, titled by its COMMAND's arguments; says what
    it did."""
    title = f"kernel-matrix, {time.strftime('%Y-%m-%d %H:%M %Z')}: {' '.join(command) or 'every cell'}"
    since, changes = (remembered.closing(), tuple(remembered.block())) if remembered else ("", ())
    write_output("--html", path, output.page(cells, seconds, list(dict.fromkeys(notes)), title, since, changes))
    return f"the run's page written to {path}"


def write_kcidb(path: Path, cells: list[Cell], origin: str) -> str:
    """Writes the run as KCIDB's document; says what it did."""
    report = kcidb_cells.document(cells, origin)
    try:
        kcidb.write(path, report)
    except OSError as error:
        return f"--kcidb: could not write {path}: {error.strerror}"
    return f"the run written for KCIDB to {path} ({len(report.objects['tests'])} tests)"


def report(request: MatrixRequest, run: Finished, sink) -> int:
    """Prints the finished run as REQUEST asks and writes its files, its
    notes to SINK; the run's exit status."""
    cells, notes, remembered = run.cells, run.notes, run.remembered
    seconds = time.monotonic() - run.started
    if request.format == "text":
        print()
        # What the cells quote (a runtime's words, a package's) cannot act
        # on the terminal.
        print("\n".join(map(printable, table(cells))))
        said = reasons(cells) + [f"note: {n}" for n in notes]
        if said:
            print()
            print("\n".join(map(printable, said)))
        print(f"\nkernels found and fetched in {run.fetched:.1f} s; {run.jobs} cells at once")
    else:
        for note in notes:
            sink.note(f"note: {note}")
    # A file the run was to write and could not leaves it without a
    # verdict, said at its end.
    unwritten = []
    if request.lava_jobs:
        for line in write_lava_jobs(cells, request.lava_jobs, sink):
            sink.note(line)
            if line.startswith("--lava-jobs: could not write"):
                unwritten.append(line)
        # The closing time counts the jobs' writing too.
        seconds = time.monotonic() - run.started
    if request.html:
        try:
            sink.note(write_html(request.html, cells, seconds, notes, remembered, request.command))
        except NoVerdict as error:
            unwritten.append(str(error))
    if request.kcidb:
        line = write_kcidb(request.kcidb, cells, request.kcidb_origin)
        if line.startswith("--kcidb: could not write"):
            unwritten.append(line)
        else:
            sink.note(line)
    if request.format == "text":
        changed = remembered.block()
        if changed:
            print("\n".join(changed))
        print(summary(cells, seconds) + remembered.closing(), flush=True)
    else:
        for line in remembered.block():
            sink.note(line)
        print("\n".join(ktap(cells, seconds)), flush=True)
    status, why = exit_status(cells)
    if request.result:
        run_document = document.document(cells, run.started_at, utc_now(), seconds, status, list(request.command), notes)
        problem = document.write(request.result, run_document)
        if problem:
            # The run's result for programs is lost: no verdict of the run.
            sink.note(f"no verdict: {problem}")
            return 2
    if why:
        sink.note(why)
    for line in unwritten:
        sink.note(f"no verdict: {line}")
    return 2 if unwritten else status


def exit_status(cells: list[Cell]) -> tuple[int, str]:
    """The run's exit status by its cells, and what to say of it when no
    cell was judged."""
    judged = [c for c in cells if c.judged]
    if not cells:
        return 2, "the filters keep no cell"
    if not judged:
        return 2, "no cell could be judged"
    if any(c.verdict == FAIL for c in judged):
        return 1, ""
    # A cell without a verdict is no fail: only a check that ran can fail.
    # A known outcome is what its declaration expects.
    return (2 if any(c.verdict not in (PASS, KNOWN) for c in judged) else 0), ""
