"""Running a run's cells: each group of cells (those one judging can
share) judged by its callable on N threads, the longest expected first; a
guest's by a check-kernel child, whose result is read back as data, the
host's by running its builds' cases right here, a runtime's by
check-runtime."""
from __future__ import annotations

import errno
import io
import json
import os
import queue
import re
import threading
import time
from collections.abc import Callable
from pathlib import Path

from ..debian.base import CHILDREN, Stopped, write_atomically
from ..judge import cases, check, writers
from ..judge.report import CaseResult
from ..judge.result import Judgement, judgements_from_json, utc_now
from ..process import capacity
from ..process.errors import reason as reason_of_fault
from . import runtime_cells
from .cell import FAIL, NO_VERDICT, NOT_JUDGED, PASS, Cell, child_result, set_verdict
from .planning import Programs

REPO = Path(__file__).resolve().parents[3]
CHECK_KERNEL = REPO / "tools" / "check-kernel"
GUEST_MEMORY = 512 << 20  # what one TCG guest takes, with one core
# What check-kernel may take beyond the guest's time-out: building the
# program and the guest's init, packing the initramfs.
CHECK_KERNEL_MARGIN = 180
EXPECTED_GUEST = 10.0  # seconds, for a cell never timed before
EXPECTED_HOST = 1.0


# check-kernel, as a child.


class CheckKernel:
    """This tree's check-kernel, as a child for each group of cells of one
    kernel and guest: its result is read back as data (result.Judgement),
    never from what it prints."""

    def __init__(self, timeout: int, work: Path) -> None:
        self.timeout, self.work = timeout, work

    def judge(self, cells: list[Cell]) -> None:
        """One child, one boot, for CELLS, which share their kernel and
        guest: a result for each cell's build, in their order."""
        first = cells[0]
        assert first.kernel is not None
        args = [str(CHECK_KERNEL)]
        for cell in cells:
            args += ["--build", cell.build.name]
        args += ["--timeout", str(self.timeout)]
        if first.guest.modules:
            args += ["--modules", str(first.kernel.modules)]
        # A second boot, when the kernel never reached init, is within
        # check-kernel's own time-out.
        timeout = self.timeout + CHECK_KERNEL_MARGIN
        status, _, err, results = child_result(args, timeout, self.work, judgements_from_json, after=(str(first.kernel.image),))
        if results is None or len(results) != len(cells):
            results = [None] * len(cells)
        for cell, result in zip(cells, results):
            # The status of a child of several builds is theirs all: each
            # cell goes by its own result once the child ended of itself.
            own = result.status if len(cells) > 1 and result is not None and status in (0, 1, 2) else status
            take_result(cell, result, own, timeout)
            if result is None:
                cell.output = err.splitlines()


def take_result(cell: Cell, result: Judgement | None, status: int | None, timeout: float) -> None:
    """The cell as check-kernel's RESULT says, or its exit STATUS when it
    left none: its verdict, the reason of a no verdict, a second boot as
    its note, its cases as KTAP for the page and the matrix's KTAP."""
    if result is None or status != result.status:
        left = "without a result" if result is None else f"where its result says {result.verdict}"
        # Whatever its status, a child that left no result gave no verdict.
        set_verdict(cell, status if status is None or status < 0 else 2, "check-kernel", timeout,
                    f"check-kernel ended with status {status} {left}")
        return
    judged_by(cell, result, "check-kernel", timeout)
    if result.booted_again:
        cell.note = f"the guest did not reach init ({result.booted_again}); booted again"


def judged_by(cell: Cell, result: Judgement, what: str, timeout: float) -> None:
    """The cell as a check's RESULT says: its verdict, the reason, its
    cases (kept, and as KTAP for the page's log)."""
    cell.result = result
    written = io.StringIO()
    writers.Ktap(written, quiet=True).write(result)
    cell.subtests = written.getvalue().splitlines()
    set_verdict(cell, result.status, what, timeout, result.reason)
    if cell.verdict == FAIL:
        cell.reason = result.reason  # the case, and what it did
    failed = result.failed_cases()
    if cell.verdict == PASS and failed:
        # The verdict is the normal case's; a side case (the Yama
        # scopes, the probe's controls) that came out otherwise fails
        # the cell all the same.
        cell.verdict, cell.reason = FAIL, f"{what}'s verdict was pass, but these cases came out otherwise: {', '.join(failed)}"


# The cases the host runs: those that change nothing of the machine's (no
# Yama scope, no user of the guest's own).
HOST_CASES = tuple(case for case in cases.CASES if not case.setup)


def judge_on_host(cell: Cell, program: Path, timeout: int) -> None:
    """Runs the program's cases right here, each judged by its row of the
    table as check-kernel judges a guest's: the host's kernel is the one
    judged."""
    reported: dict[str, CaseResult] = {}
    for case in HOST_CASES:
        argv = [str(program), *case.argv[1:]]
        try:
            status, out, err = CHILDREN.run(argv, timeout)
        except OSError as error:
            if error.errno == errno.ENOEXEC:
                cell.verdict, cell.reason = NOT_JUDGED, f"the host's kernel cannot execute the {cell.build.name} build ({error.strerror})"
                return
            raise
        end = None if status is None else (f"status {status}" if status >= 0 else f"signal {-status}")
        reported[case.name] = CaseResult(case.name, " ".join(argv), out.splitlines(), err.splitlines(), end)
    result = Judgement(NO_VERDICT, build=cell.build.name, timeout=timeout, kernel=f"{os.uname().release} {os.uname().machine}")
    if reported[cases.DECIDING.name].end is None:
        result = check.no_verdict(result, f"the program did not end within {timeout} s", table=HOST_CASES)
        result.timed_out = True
    else:
        result = check.decided(result, reported, HOST_CASES)
    judged_by(cell, result, "the program", timeout)



def groups(cells: list[Cell], together: Callable[[Cell], bool]) -> list[list[Cell]]:
    """The cells as the units judged: the cells of one kernel image (and
    its modules) in one guest that TOGETHER says one judging shares, in
    their order; every other cell alone."""
    found: dict[object, list[Cell]] = {}
    for cell in cells:
        key: object = id(cell)
        if cell.kernel is not None and together(cell):
            key = (cell.guest.name, cell.kernel.image, cell.kernel.modules)
        found.setdefault(key, []).append(cell)
    return list(found.values())


class Judges:
    """The callable that judges a group: a guest's cells by check-kernel,
    the host's by their programs here, a runtime's by check-runtime. A
    cell with a verdict already (a build that failed) is not judged."""

    def __init__(self, timeout: int, work: Path, programs: Programs) -> None:
        self.timeout, self.work, self.programs = timeout, work, programs
        self.check_kernel = CheckKernel(timeout, work)

    def together(self, cell: Cell) -> bool:
        return cell.release not in ("host", runtime_cells.RELEASE)

    def __call__(self, group: list[Cell]) -> None:
        waiting = [cell for cell in group if not cell.verdict]
        if not waiting:
            return
        # A group is of one kind: a kernel's guest cells, or one cell.
        if waiting[0].release == "host":
            for cell in waiting:
                judge_on_host(cell, self.programs.get(cell.build), self.timeout)
        elif waiting[0].release == runtime_cells.RELEASE:
            for cell in waiting:
                runtime_cells.judge(cell, self.work)
        else:
            self.check_kernel.judge(waiting)


def default_jobs() -> int:
    """One cell per core, as many as free memory holds guests."""
    return capacity.at_once(GUEST_MEMORY, kept=1 << 30)


class Timings:
    """Each cell's seconds in the last run, so that the longest start first."""

    def __init__(self, path: Path) -> None:
        self.path = path
        try:
            self.seconds = json.loads(path.read_text())
        except (OSError, ValueError):
            self.seconds = {}

    def key(self, cell: Cell) -> str:
        series = re.match(r"\d+\.\d+", cell.version)
        return f"{cell.release} {cell.guest.name} {cell.build.name} {series[0] if series and cell.release != 'host' else cell.version}"

    def expected(self, cell: Cell) -> float:
        return float(self.seconds.get(self.key(cell), EXPECTED_HOST if cell.release == "host" else EXPECTED_GUEST))

    def save(self, cells: list[Cell]) -> None:
        for cell in cells:
            if cell.judged and cell.verdict != NO_VERDICT:
                self.seconds[self.key(cell)] = round(cell.seconds, 1)
        try:
            write_atomically(self.path, json.dumps(self.seconds, indent=0, sort_keys=True).encode())
        except OSError:
            pass


class Scheduler:
    """Judges groups of cells on N threads, the longest expected first (a
    group is expected to take as long as its longest cell took last), and
    hands each finished cell to FINISHED as it ends."""

    def __init__(self, jobs: int, judge: Callable[[list[Cell]], None], expected: Callable[[Cell], float],
                 finished: Callable[[Cell], None]) -> None:
        self._queue: queue.PriorityQueue = queue.PriorityQueue()
        self._judge, self._expected, self._finished = judge, expected, finished
        self._order = 0
        self._ended: queue.Queue = queue.Queue()
        self._put: list[Cell] = []
        for _ in range(jobs):
            threading.Thread(target=self._work, daemon=True).start()

    def put(self, group: list[Cell]) -> None:
        """A group to judge; one whose cells are all not judged ends as
        it is."""
        self._put += group
        if all(cell.verdict == NOT_JUDGED for cell in group):
            self._end(group)
            return
        self._order += 1
        self._queue.put((-max(map(self._expected, group)), self._order, group))

    def _end(self, group: list[Cell]) -> None:
        for cell in group:
            self._finished(cell)
        self._ended.put(len(group))

    def judged(self) -> list[Cell]:
        """Every cell put, once each has ended."""
        ended = 0
        while ended < len(self._put):
            ended += self._ended.get()
        return list(self._put)

    def _work(self) -> None:
        while True:
            _, _, group = self._queue.get()
            started = time.monotonic()
            for cell in group:
                cell.started = utc_now()
            try:
                self._judge(group)
            except Stopped:
                return
            except Exception as error:  # a cell never takes the run down
                for cell in group:
                    if not cell.verdict:
                        cell.verdict, cell.reason = NO_VERDICT, reason_of_fault(error)
            seconds = time.monotonic() - started
            for cell in group:
                cell.seconds = seconds
            self._end(group)
