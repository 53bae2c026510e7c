"""A run of kernel-matrix: Debian's kernels of each declared guest, judged by
check-kernel with each of the guest's builds, and the host's kernel judged
by running its builds directly; a line per cell as it ends, then the table
of kernel by build."""
from __future__ import annotations

import argparse
import errno
import functools
import io
import json
import os
import queue
import re
import sys
import threading
import time
from pathlib import Path

from ..make import programs
from ..debian import archive as archive_module
from ..debian.archive import CHILDREN, Absent, Archive, ArchiveError, Cache, Kernel, Stopped
from ..guests import Build, DebianKernel, Guest, all_guests, host_guest
from ..judge import cases, check, kcidb
from ..judge.report import CaseResult
from ..judge.result import Judgement, utc_now
from ..lava.jobs import write_jobs
from ..process import packages
from ..process.errors import NoVerdict, printable, say
from ..process.errors import reason as reason_of_fault
from ..process.files import unwritable_directory, unwritable_file, write_output
from . import document, history, output, runtime_cells
from . import kcidb as kcidb_cells
from .cell import FAIL, KNOWN, NO_VERDICT, NOT_JUDGED, PASS, Cell, build_failure, child_result, set_verdict
from .output import cell_line, ktap, reasons, summary, table

REPO = Path(__file__).resolve().parents[3]
CHECK_KERNEL = REPO / "tools" / "check-kernel"
TOOL = "kernel-matrix"
GUEST_MEMORY = 512 << 20  # what one TCG guest takes, with one core
# What check-kernel may take beyond the guest's time-out: building the
# program and the guest's init, packing the initramfs.
CHECK_KERNEL_MARGIN = 180
EXPECTED_GUEST = 10.0  # seconds, for a cell never timed before
EXPECTED_HOST = 1.0


class Unavailable(Exception):
    """The matrix cannot run at all: the reason is the message."""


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
        items.extend(programs.needs(build))
    return list(dict.fromkeys(items))


class Once:
    """Computes each key's value once, however many threads ask for it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._slots: dict = {}

    def get(self, key, compute):
        with self._lock:
            slot = self._slots.setdefault(key, {"lock": threading.Lock()})
        with slot["lock"]:
            if "value" not in slot and "error" not in slot:
                try:
                    slot["value"] = compute()
                except Exception as error:  # kept and raised to every caller
                    slot["error"] = error
        if "error" in slot:
            raise slot["error"]
        return slot["value"]


# The static builds of the program.


class Programs:
    """Each build's program, built once per run (programs.program, which
    takes turns with other runs on the build's lock) before any cell of
    it; a build that fails is each of its cells' reason."""

    def __init__(self) -> None:
        self._once = Once()

    def get(self, build: Build) -> Path:
        return self._once.get(build.name, lambda: programs.program(build, quiet=True))


# check-kernel, as a child.


class CheckKernel:
    """This tree's check-kernel, as a child for each cell: its result is
    read back as data (result.Judgement), never from what it prints."""

    def __init__(self, timeout: int, work: Path) -> None:
        self.timeout, self.work = timeout, work

    def judge(self, cell: Cell) -> None:
        assert cell.kernel is not None
        args = [str(CHECK_KERNEL), "--build", cell.build.name, "--timeout", str(self.timeout)]
        if cell.guest.modules:
            args += ["--modules", str(cell.kernel.modules)]
        # A second boot, when the kernel never reached init, is within
        # check-kernel's own time-out.
        timeout = self.timeout + CHECK_KERNEL_MARGIN
        status, _, err, result = child_result(args, timeout, self.work, Judgement.from_json, after=(str(cell.kernel.image),))
        take_result(cell, result, status, timeout)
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
    check.Ktap(written, quiet=True).write(result)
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


# The cells.


class Planner:
    """Finds each declared kernel in the archive, fetches it, and hands
    back the cells that judge it."""

    def __init__(self, archive: Archive, programs: Programs, timeout: int) -> None:
        self.archive = archive
        self.programs = programs
        self.timeout = timeout
        self._stanzas = Once()
        self._kernels = Once()
        self.modules_used = False  # every kernel's modules go into LAVA ramdisks
        self.wanted = lambda build: True  # which builds the run judges
        self._lacking: set[tuple[str, str]] = set()
        self._lacking_lock = threading.Lock()

    def stanzas(self, release: str, arch: str) -> list[dict[str, str]]:
        """The linux-image stanzas of a release's suites for one Debian
        architecture; raises ArchiveError when the release does not serve
        it."""
        return self._stanzas.get((release, arch), lambda: self.archive.kernel_stanzas(release, arch))

    def kernel(self, stanza: dict[str, str], modules: bool, stanzas: list[dict[str, str]]) -> Kernel:
        """The unpacked kernel, its modules too when a guest or a LAVA
        ramdisk loads them."""
        modules = modules or self.modules_used
        key = (stanza["Package"], stanza["Version"], stanza.get("Architecture"), modules)
        return self._kernels.get(key, lambda: self.archive.fetch_kernel(stanza, modules, stanzas))

    def debian_cells(self, guest: Guest, declared: DebianKernel, release: str) -> list[Cell]:
        builds = [b for b in guest.builds if (declared.builds is None or b.name in declared.builds) and self.wanted(b)]
        flavour = declared.meta.removeprefix("linux-image-")

        def unjudged(reason: str, version: str = flavour, package_version: str = "", verdict: str = NOT_JUDGED) -> list[Cell]:
            return [Cell(release, version, b, guest, package_version, verdict=verdict, reason=reason, flavour=flavour) for b in builds]

        try:
            stanzas = self.stanzas(release, declared.debian_arch)
            choices = archive_module.choose(stanzas, declared.meta, release)
        except Absent as error:
            text = str(error)
            if text == f"{release}'s archive has no {declared.debian_arch}":
                return self.lacking(guest, release, text, builds)
            if not text.startswith("no "):
                return unjudged(text)
            under = archive_module.RESOLVED_FROM.get(release)
            return unjudged(f"{release} has no {declared.meta} for {declared.debian_arch}" + (f" (it holds only what is newer than {under})" if under else ""))
        except ArchiveError as error:
            return unjudged(str(error), verdict=NO_VERDICT)
        cells: list[Cell] = []
        starts: list[tuple[int, str]] = []  # where each series's cells start, and its flavour
        for choice in choices:
            starts.append((len(cells), choice.meta.removeprefix("linux-image-")))
            if not choice.candidates:
                cells += unjudged(f"{choice.meta} {choice.meta_version} names a kernel that no suite of {release} lists", f"{choice.series}-{flavour}", choice.meta_version)
                continue
            newest = choice.candidates[0]
            failed = {}
            for build in builds:
                try:
                    self.programs.get(build)
                except NoVerdict as error:
                    failed[build.name] = build_failure(error)
            if len(failed) == len(builds):
                # No build to judge it with: not worth its download.
                cells += [Cell(release, newest["Package"].removeprefix("linux-image-"), b, guest, newest["Version"], verdict=NO_VERDICT, reason=failed[b.name]) for b in builds]
                continue
            kernel, errors, absent = None, [], True
            for stanza in choice.candidates:
                try:
                    kernel = self.kernel(stanza, bool(guest.modules), stanzas)
                    break
                except ArchiveError as error:
                    errors.append(f"{stanza['Package']} {stanza['Version']}: {error}")
                    absent = absent and isinstance(error, Absent)
            if kernel is None:
                cells += unjudged("; ".join(errors), newest["Package"].removeprefix("linux-image-"), newest["Version"], NOT_JUDGED if absent else NO_VERDICT)
                continue
            note = f"{'; '.join(errors)}; judged {kernel.package} {kernel.version}, the newest that downloads" if errors else ""
            for build in builds:
                cell = Cell(release, kernel.release, build, guest, kernel.version, kernel, note=note, source=archive_module.source_of(stanza))
                if build.name in failed:
                    cell.verdict, cell.reason = NO_VERDICT, failed[build.name]
                cells.append(cell)
        for (start, series), (end, _) in zip(starts, starts[1:] + [(len(cells), "")]):
            for cell in cells[start:end]:
                cell.flavour = series
        return cells

    def lacking(self, guest: Guest, release: str, reason: str, builds: list[Build]) -> list[Cell]:
        """One cell, not judged, for a guest whose architecture the release
        lacks, however many kernels and builds it declares: the first plan
        of the guest in that release that finds it out says it."""
        with self._lacking_lock:
            if not builds or (release, guest.name) in self._lacking:
                return []
            self._lacking.add((release, guest.name))
        return [Cell(release, "-", builds[0], guest, verdict=NOT_JUDGED, reason=reason, flavour="-")]

    def host_cells(self) -> list[Cell]:
        machine = os.uname().machine
        guest = host_guest(machine)
        if guest is None:
            return []
        cells = []
        for build in filter(self.wanted, guest.builds):
            cell = Cell("host", os.uname().release, build, guest)
            try:
                self.programs.get(build)
            except NoVerdict as error:
                cell.verdict, cell.reason = NO_VERDICT, build_failure(error)
            cells.append(cell)
        return cells


# Output.


def wanted_releases() -> tuple[str, ...]:
    """The releases the declarations ask for, and this machine's own."""
    releases = [r for g in all_guests() for k in g.kernels for r in k.releases]
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("VERSION_CODENAME="):
                releases.append(line.split("=", 1)[1].strip('"'))
    except OSError:
        pass
    return tuple(dict.fromkeys(r for r in releases if r))


def cell_order():
    """Host first, then by release as declared, guest, kernel version and
    build as declared."""
    releases: list[str] = ["host", runtime_cells.RELEASE]
    builds: list[str] = []
    for guest in all_guests():
        builds += [b.name for b in guest.builds]
        for declared in guest.kernels:
            releases += [r for r in declared.releases if r not in releases]
    return lambda c: (releases.index(c.release) if c.release in releases else len(releases), c.guest.name, archive_module.Version(c.package_version or "0"), c.version, builds.index(c.build.name))


# The run.


def default_jobs() -> int:
    """One cell per core, as many as free memory holds guests."""
    cores = len(os.sched_getaffinity(0))
    available = None
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                available = int(line.split()[1]) * 1024
    except OSError:
        pass
    by_memory = cores if available is None else max(1, (available - (1 << 30)) // GUEST_MEMORY)
    return max(1, min(cores, by_memory))


class Selection:
    """The cells that --release, --guest and --build keep: all, unless
    named."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.releases, self.guests, self.builds = set(args.release), set(args.guest), set(args.build)

    def release(self, name: str) -> bool:
        return not self.releases or name in self.releases

    def guest(self, guest: Guest) -> bool:
        return not self.guests or guest.name in self.guests

    def build(self, build: Build) -> bool:
        return not self.builds or build.name in self.builds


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
            archive_module.write_atomically(self.path, json.dumps(self.seconds, indent=0, sort_keys=True).encode())
        except OSError:
            pass


class Runner:
    """Runs cells on N threads, the longest expected first, and hands each
    finished cell to the main thread."""

    def __init__(self, jobs: int, judge) -> None:
        self._queue: queue.PriorityQueue = queue.PriorityQueue()
        self.finished: queue.Queue = queue.Queue()
        self._judge = judge
        self._order = 0
        for _ in range(jobs):
            threading.Thread(target=self._work, daemon=True).start()

    def put(self, cell: Cell, expected: float) -> None:
        self._order += 1
        self._queue.put((-expected, self._order, cell))

    def _work(self) -> None:
        while True:
            _, _, cell = self._queue.get()
            started = time.monotonic()
            cell.started = utc_now()
            try:
                self._judge(cell)
            except Stopped:
                return
            except Exception as error:  # a cell never takes the run down
                cell.verdict, cell.reason = NO_VERDICT, reason_of_fault(error)
            cell.seconds = time.monotonic() - started
            self.finished.put(cell)


def write_lava_jobs(cells: list[Cell], directory: Path) -> list[str]:
    """Writes a LAVA job for each guest cell with a kernel, a line as each
    is written (its ramdisk takes seconds); says what was written and why
    a cell has none."""
    def written(job: Path, number: int, of: int) -> None:
        say(f"--lava-jobs: {number} of {of}: {job.name}")

    try:
        jobs = write_jobs([c for c in cells if c.kernel is not None], directory, written=written, option="--lava-jobs")
    except (OSError, ValueError, NoVerdict) as error:
        return [f"--lava-jobs: could not write the jobs: {reason_of_fault(error)}"]
    lines = [f"{len(jobs.written)} LAVA jobs written to {directory}"]
    lines += [f"no LAVA job for {cell.name}: {reason}" for cell, reason in jobs.skipped]
    return lines


def selected_plans(planner: Planner, selection: Selection) -> list:
    """A task for each (guest, kernel, release) the selection keeps, and
    the host's; each gives its cells."""
    planner.wanted = selection.build
    plans = []
    host = host_guest(os.uname().machine)
    if selection.release("host") and host is not None and selection.guest(host):
        plans.append(lambda: planner.host_cells())
    if selection.release(runtime_cells.RELEASE) and host is not None and selection.guest(host):
        plans.append(lambda: runtime_cells.cells(planner.programs, selection.build))
    for guest in filter(selection.guest, all_guests()):
        for declared in guest.kernels:
            judged_with = [b for b in guest.builds if declared.builds is None or b.name in declared.builds]
            if not any(map(selection.build, judged_with)):
                continue  # no build the run judges: nothing to download
            for release in filter(selection.release, declared.releases):
                plans.append(functools.partial(planner.debian_cells, guest, declared, release))
    return plans


class Remembered:
    """What the run keeps of itself in the cache's history, and what
    changed since the run it is compared with (--since's, else the
    newest earlier one with the same cells: the same FILTERS)."""

    def __init__(self, root: Path, since: str | None, filters: str | None = None) -> None:
        self.since = since
        self.filters = filters
        self.shared: history.Shared | None = None
        self.own: history.History | None = None
        self.changes: list[history.Change] | None = None
        self.compared: history.Run | None = None
        self.problem = ""
        try:
            self.own = history.History(root / history.FILE)
            if self.own.put_aside is not None:
                say(f"note: the runs' history {self.own.path} was damaged: kept as {self.own.put_aside}, a new one begun")
            if since is not None and since.isdigit() and self.own.run(int(since)) is None:
                raise history.HistoryError(f"--since {since}: {self.own.path} has no run {since}")
            if since is not None and not since.isdigit():
                history.History(Path(since), read_only=True).close()
        except history.HistoryError as error:
            if since is not None:
                raise Unavailable(str(error) if str(error).startswith("--since") else f"--since {since}: {error}") from None
            # A history that cannot be kept costs the run nothing else.
            self.problem = str(error)

    def keep(self, cells: list[Cell]) -> None:
        """Compares the run's cells with the earlier run's, marks each
        changed cell, then keeps the run."""
        if self.own is None:
            return
        now = [history.recorded(c) for c in cells]
        try:
            where, self.compared = history.since(self.own, self.since, {c.key for c in now}, self.filters)
            if self.compared is not None:
                before = where.cells(self.compared.id)
                self.changes = history.compare(before, now)
                self.shared = history.shared(before, now)
                mark(cells, self.changes)
            self.own.record(" ".join(sys.argv[1:]), now, self.filters)
        except history.HistoryError as error:
            self.problem = str(error)
        finally:
            self.own.close()

    def block(self) -> list[str]:
        if self.compared is None:
            return []
        return history.block(self.changes or [], self.compared, self.shared, named=self.since is not None)

    def closing(self) -> str:
        """What the closing line says of the changes; "" when the history
        could not be read."""
        if self.own is None or (self.problem and self.compared is None):
            return ""
        return history.closing(self.changes, self.compared, self.shared)


def mark(cells: list[Cell], changes: list[history.Change]) -> None:
    """Each cell's change, for the page: a new kernel marks every build
    of its row."""
    for cell in cells:
        key = history.recorded(cell).key
        found = [c.kind for c in changes if c.now.key == key or (c.kind == history.NEW_KERNEL and c.now.key[:3] == key[:3])]
        cell.change = ", ".join(dict.fromkeys(found))


def write_html(path: Path, cells: list[Cell], seconds: float, notes: list[str], remembered: Remembered | None = None) -> str:
    """Writes the run's page; says what it did."""
    title = f"kernel-matrix, {time.strftime('%Y-%m-%d %H:%M %Z')}: {' '.join(sys.argv[1:]) or 'every cell'}"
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


def run(args: argparse.Namespace, work: Path) -> int:
    """The run, its children's results kept in WORK."""
    started, started_at = time.monotonic(), utc_now()
    # What the run writes at its end can be written: found now, not after
    # every cell ran.
    for problem in (unwritable_file("--html", args.html), unwritable_directory("--lava-jobs", args.lava_jobs),
                    unwritable_file("--result", getattr(args, "result", None))):
        if problem:
            raise Unavailable(problem)
    out = sys.stdout if args.format == "text" else sys.stderr
    etc = Path(os.environ.get("TSC_APT_ETC", "/etc/apt"))
    where = args.cache or archive_module.default_cache()
    if where.exists() and not where.is_dir():
        raise Unavailable(f"the cache {where} is not a directory")
    selection = Selection(args)
    # Everything, in one install, before any work: the archive's reading
    # of the machine's sources needs apt's module.
    try:
        packages.need(*archive_module.NEEDS, "nice=coreutils", *what_the_cells_need(selection))
    except NoVerdict as error:
        raise Unavailable(str(error)) from error
    try:
        archives = archive_module.find_archives(archive_module.machine_sources(etc), wanted_releases())
        cache = Cache(where)
    except ArchiveError as error:
        raise Unavailable(str(error)) from None
    try:
        if not cache.lock(wait=False):
            say(f"waiting for another kernel-matrix run that fetches into {cache.root}")
            cache.lock()
    except OSError as error:
        # The cache's lock, or what else in it failed, when it is not the cache itself.
        what = "" if error.filename in (None, str(cache.root)) else f"{error.filename}: "
        raise Unavailable(f"cannot use the cache {cache.root}: {what}{error.strerror}") from None
    except ArchiveError as error:
        raise Unavailable(str(error)) from None
    remembered = Remembered(cache.root, args.since, history.filters(args.release, args.guest, args.build))
    archive = Archive(archives, cache, args.refresh)
    if remembered.problem:
        archive.note(f"the runs' history: {remembered.problem}")
    if archives.security is None:
        archive.note("no security archive in this machine's apt sources: the -security suites are not read")
    timings = Timings(cache.root / "timings.json")
    programs = Programs()
    checker = CheckKernel(args.timeout, work)
    planner = Planner(archive, programs, args.timeout)
    planner.modules_used = bool(args.lava_jobs)

    def judge(cell: Cell) -> None:
        if cell.verdict:
            return
        if cell.release == "host":
            judge_on_host(cell, programs.get(cell.build), args.timeout)
        elif cell.release == runtime_cells.RELEASE:
            runtime_cells.judge(cell, work)
        else:
            checker.judge(cell)

    jobs = args.jobs or default_jobs()
    runner = Runner(jobs, judge)
    tasks: queue.Queue = queue.Queue()
    plans = selected_plans(planner, selection)
    if not plans:
        raise Unavailable("the filters keep no cell")
    progress = output.Progress(TOOL, sys.stderr, sys.stderr.isatty())
    archive.progress = progress.download

    def plan(task) -> None:
        try:
            tasks.put(task())
        except Stopped:
            pass
        except Exception as error:  # reported as the run's own failure
            tasks.put(error)

    # A few at once: downloads are limited further inside the archive.
    pending: queue.Queue = queue.Queue()
    for task in plans:
        pending.put(task)

    def planning() -> None:
        while True:
            try:
                task = pending.get_nowait()
            except queue.Empty:
                return
            plan(task)

    for _ in range(min(len(plans), 8)):
        threading.Thread(target=planning, daemon=True).start()

    cells: list[Cell] = []
    waiting = 0
    planned = 0
    fetched_at = None
    while planned < len(plans) or waiting:
        try:
            got = tasks.get(timeout=0.05)
            planned += 1
            if isinstance(got, Exception):
                raise Unavailable(f"could not plan the cells: {type(got).__name__}: {got}")
            for cell in got:
                cells.append(cell)
                waiting += 1
                if cell.verdict == NOT_JUDGED:
                    runner.finished.put(cell)
                else:
                    runner.put(cell, timings.expected(cell))
            if planned == len(plans):
                fetched_at = time.monotonic() - started
                cache.unlock()
        except queue.Empty:
            pass
        while True:
            try:
                cell = runner.finished.get_nowait()
            except queue.Empty:
                break
            waiting -= 1
            progress.print(printable(cell_line(cell)), out)
    progress.close()
    cells.sort(key=cell_order())
    seconds = time.monotonic() - started
    timings.save(cells)
    remembered.keep(cells)
    if remembered.problem and remembered.compared is not None:
        archive.note(f"the runs' history: {remembered.problem}")
    if args.format == "text":
        print()
        # What the cells quote (a runtime's words, a package's) cannot act
        # on the terminal.
        print("\n".join(map(printable, table(cells))))
        notes = reasons(cells) + [f"note: {n}" for n in dict.fromkeys(archive.notes)]
        if notes:
            print()
            print("\n".join(map(printable, notes)))
        print(f"\nkernels found and fetched in {fetched_at or 0:.1f} s; {jobs} cells at once")
    else:
        for note in dict.fromkeys(archive.notes):
            say(f"note: {note}")
    # A file the run was to write and could not leaves it without a
    # verdict, said at its end.
    unwritten = []
    if args.lava_jobs:
        for line in write_lava_jobs(cells, args.lava_jobs):
            say(line)
            if line.startswith("--lava-jobs: could not write"):
                unwritten.append(line)
        # The closing time counts the jobs' writing too.
        seconds = time.monotonic() - started
    if args.html:
        try:
            say(write_html(args.html, cells, seconds, archive.notes, remembered))
        except NoVerdict as error:
            unwritten.append(str(error))
    if getattr(args, "kcidb", None):
        line = write_kcidb(args.kcidb, cells, args.kcidb_origin)
        if line.startswith("--kcidb: could not write"):
            unwritten.append(line)
        else:
            say(line)
    if args.format == "text":
        changed = remembered.block()
        if changed:
            print("\n".join(changed))
        print(summary(cells, seconds) + remembered.closing(), flush=True)
    else:
        for line in remembered.block():
            say(line)
        print("\n".join(ktap(cells, seconds)), flush=True)
    status, why = exit_status(cells)
    if getattr(args, "result", None):
        run_document = document.document(cells, started_at, utc_now(), seconds, status, sys.argv[1:],
                                         list(dict.fromkeys(archive.notes)))
        problem = document.write(args.result, run_document)
        if problem:
            # The run's result for programs is lost: no verdict of the run.
            say(f"no verdict: {problem}")
            return 2
    if why:
        say(why)
    for line in unwritten:
        say(f"no verdict: {line}")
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
