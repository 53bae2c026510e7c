"""Judging a Linux-compatible runtime (a sandbox, an emulator, a
user-space kernel) by running the program's cases under its command
prefix, each checked as check-kernel's guest checks it (judge/cases.py),
beside control probes that tell why a check failed. Every run is contained
and ended (containment.py). cli/check_runtime.py is its command line."""
from __future__ import annotations

import contextlib
import dataclasses
import errno
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

from ..make import programs
from ..guests import Build
from ..judge import cases
from ..judge.writers import Ktap, Text
from ..judge.report import CaseResult
from ..judge.result import FAIL, NO_VERDICT, NOT_OK, NOT_RUN, OK
from ..judge.result import PASS as PASSED
from ..judge.result import CaseOutcome, Judgement
from ..process import containment, ending, packages
from ..process.errors import NoVerdict, printable, say, shown
from . import containers

PROGRAM_NAME = "trace-survival-check"
PROBE_NAME = "runtime-probe"
DEFAULT_TIMEOUT = 30

# What a failure is called, by what its deciding run shows.
PASS = "pass"
LINK_LOST = "link lost after the exec"
NO_PTRACE = "no ptrace"
REFUSED = "refused"
CRASH = "crash"
HANG = "hang"
LEFT_PROCESSES = "left processes"
OTHER = "other"


@dataclasses.dataclass
class Options:
    build: Build
    timeout: int
    format: str
    prefix: list[str]
    help: bool = False
    result: Path | None = None  # --result FILE: the result as JSON, for the matrix
    container: str = ""  # --container KIND: the runs in containers of that kind (containers.py)
    seccomp: Path | None = None  # --seccomp FILE: the OCI bundle's profile


@dataclasses.dataclass
class RuntimeJudgement(Judgement):
    """A runtime judged: a check-kernel result whose cases are the runs,
    with the runtime's outcome named."""

    outcome: str = ""  # PASS or the failure's name (LINK_LOST, ...); "" with no verdict
    prefix: list[str] = dataclasses.field(default_factory=list)
    left: list[str] = dataclasses.field(default_factory=list)  # "RUN: what it left alive"


# The executables.

PROBE_INPUTS = programs.PROGRAM_INPUTS + ("tools/probes",)


def build_executables(build: Build) -> tuple[Path, Path]:
    """The program and the control probe of `build`, built by its preset."""
    binary_dir = programs.built(build, (PROGRAM_NAME, PROBE_NAME), PROBE_INPUTS)
    return binary_dir / PROGRAM_NAME, binary_dir / PROBE_NAME


# The runs.


@dataclasses.dataclass
class Run:
    case: cases.Case
    argv: list[str]  # the program's, after the prefix
    cwd: Path
    env: dict[str, str]
    control: bool = False
    result: CaseResult | None = None
    hung: bool = False
    left: list[str] = dataclasses.field(default_factory=list)
    error: str = ""  # why the runtime could not be started at all
    pid: int = 0  # its own process's, once started
    command: list[str] | None = None  # the whole command line, for a run in a container

    @property
    def name(self) -> str:
        return self.case.name


def _case(name: str) -> cases.Case:
    return next(case for case in cases.CASES if case.name == name)


# What a control's warning quotes of its output: lines, and characters a line.
SHOWN, SHOWN_WIDTH = 4, 200
SHOWN_PROCESSES = 8  # of those a run left


def _named(processes: list[str]) -> str:
    """The processes left, as many as a line holds, and how many more."""
    more = len(processes) - SHOWN_PROCESSES
    return ", ".join(processes[:SHOWN_PROCESSES]) + (f" and {more} more" if more > 0 else "")


def _quoted(lines: list[str]) -> str:
    quoted = " then ".join(f"`{line[:SHOWN_WIDTH]}`" + ("..." if len(line) > SHOWN_WIDTH else "") for line in lines[:SHOWN])
    return (quoted or "nothing") + (f" and {len(lines) - SHOWN} more lines" if len(lines) > SHOWN else "")


def _printed(stdout: tuple[str, ...]) -> cases.Judge:
    """This standard output and status 0; the standard error is the
    runtime's to fill with its own notes (proot's), not the probe's."""

    def judge(result: CaseResult) -> str | None:
        if result.end != "status 0":
            return f"ended with {result.end or 'no status'}"
        if tuple(result.out) != stdout:
            return f"printed {_quoted(result.out)}, not {' then '.join(f'`{line}`' for line in stdout)} as on Linux"
        return None

    return judge


def _sibling_probed(result: CaseResult) -> bool:
    """Whether the tracer's sibling thread probed the child, which Linux
    refuses: a tracer is a thread, not its process."""
    return "probe from a sibling thread: ok" in result.out


# Linux's answers to the controls.
MAIN_THREAD_EXEC, NO_EXEC, SIBLING_THREAD = "control-main-thread-exec", "control-no-exec", "control-sibling-thread"
CONTROLS = (
    cases.Case(MAIN_THREAD_EXEC, ("main-thread-exec",), _printed(("traceme: ok", "probe after exec: ok")),
               warning="the control with an exec from the main thread came out otherwise than on Linux",
               expects="traced the child after an exec from the main thread, as Linux lets it"),
    cases.Case(NO_EXEC, ("no-exec",), _printed(("traceme: ok", "probe: ok")),
               warning="the control that probes with no exec came out otherwise than on Linux",
               expects="traced the child with no exec, as Linux lets it"),
    cases.Case(SIBLING_THREAD, ("sibling-thread",), _printed(("traceme: ok", "probe from a sibling thread: ESRCH")),
               warning="the control that probes from the tracer's sibling thread came out otherwise than on Linux",
               expects="refused from the tracer's sibling thread (ESRCH), as Linux refuses it",
               passed_instead=_sibling_probed),
)


def plan_runs(program: Path, probe: Path, work: Path) -> list[Run]:
    empty = work / "empty"
    empty.mkdir()
    # What a runtime leaves in TMPDIR (runsc do's directories) goes with
    # the work directory.
    env = dict(os.environ, TMPDIR=str(work))
    bare_env = dict(env, PATH=f"{program.parent}:{env.get('PATH', '/usr/bin:/bin')}")
    normal = _case("normal")
    runs = [
        Run(normal, [str(program)], empty, env),
        Run(dataclasses.replace(normal, name="normal-relative"), [f"./{program.name}"], program.parent, env),
        Run(dataclasses.replace(normal, name="normal-bare-name"), [program.name], empty, bare_env),
        Run(_case("wrong-count"), [str(program), "a", "b"], empty, env),
        Run(_case("untraced-id"), [str(program), "1"], empty, env),
    ]
    runs += [Run(control, [str(probe), *control.argv], empty, env, control=True) for control in CONTROLS]
    # Each run a TMPDIR of its own: what it leaves there is its own. Beside
    # the work directory, not in it: a runtime's sandbox (runsc's, as
    # another user) must reach it through no directory private to this one.
    # Named as scratch directories are, swept with them.
    for run in runs:
        tmp = tempfile.mkdtemp(prefix=f"{work.name.split('.')[0]}.{os.getpid()}.tmp-{run.name}.", dir=work.parent)
        run.env = dict(run.env, TMPDIR=tmp)
    return runs


def remove_tmpdirs(runs: list[Run]) -> None:
    for run in runs:
        shutil.rmtree(run.env["TMPDIR"], ignore_errors=True)


# Where a runtime that takes no TMPDIR leaves its files (proot's
# prooted-PID-* and auxv-PID-*).
SHARED_TMP = Path("/tmp")


def files_left(runs: list[Run], tree: containment.Tree, since: float) -> list[str]:
    """What the runs left as files, each removed: whatever is in a run's
    own TMPDIR, and what in the shared /tmp is this user's, new since
    SINCE (a time.time()) and named with the id of one of a run's
    processes. "RUN: NAME, ..." a run that left any."""
    pids: dict[str, set[str]] = {run.name: {str(run.pid)} for run in runs if run.pid}
    for seen in tree.seen.values():
        if seen.owner in pids:
            pids[seen.owner].add(str(seen.pid))
    try:
        shared = [entry for entry in SHARED_TMP.iterdir() if _new_and_mine(entry, since)]
    except OSError:
        shared = []
    found = []
    for run in runs:
        own = Path(run.env["TMPDIR"])
        names = []
        with contextlib.suppress(OSError):
            names = sorted(entry.name for entry in own.iterdir())
        mine = [entry for entry in shared if set(re.findall(r"[0-9]+", entry.name)) & pids.get(run.name, set())]
        for entry in [own / name for name in names] + mine:
            with contextlib.suppress(OSError):
                shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()
        names += [str(entry) for entry in mine]
        shutil.rmtree(own, ignore_errors=True)
        if names:
            found.append(f"{run.name}: {', '.join(shown(name) for name in names[:SHOWN])}"
                         + (f" and {len(names) - SHOWN} more" if len(names) > SHOWN else ""))
    return found


def _new_and_mine(entry: Path, since: float) -> bool:
    try:
        found = entry.lstat()
    except OSError:
        return False
    return found.st_uid == os.geteuid() and found.st_ctime >= since


# Whether processes a run had started through another service (systemd-run,
# at, a spawner listening on a FIFO) are seen: they are neither in the
# run's cgroup nor below this process.
NOT_WATCHED = "processes started through another service (systemd-run, at) are not watched here"


DECIDING = ("normal", "normal-relative", "normal-bare-name")


def plan_contained_runs(driver: containers.Container, prefix: list[str], work: Path) -> list[Run]:
    """The same runs inside containers of DRIVER's kind: the executables
    at their place in the root file system, the relative run from its
    directory, the bare name through the container's PATH."""
    empty = work / "empty"
    empty.mkdir()
    env = dict(os.environ, TMPDIR=str(work))
    program, probe = f"{containers.BIN}/{PROGRAM_NAME}", f"{containers.BIN}/{PROBE_NAME}"
    normal = _case("normal")
    planned: list[tuple[cases.Case, list[str], str, bool]] = [
        (normal, [program], "/", False),
        (dataclasses.replace(normal, name="normal-relative"), [f"./{PROGRAM_NAME}"], containers.BIN, False),
        (dataclasses.replace(normal, name="normal-bare-name"), [PROGRAM_NAME], "/", False),
        (_case("wrong-count"), [program, "a", "b"], "/", False),
        (_case("untraced-id"), [program, "1"], "/", False),
        *((control, [probe, *control.argv], "/", True) for control in CONTROLS)]
    # Each run's processes in its own cgroup, as ContainedRuns names them.
    cgroups = containment.cgroup2_root() is not None
    return [Run(case, argv, empty, env, control=control,
                command=driver.command(prefix, argv, cwd, containers.run_cgroup(f"check-runtime.{os.getpid()}.{number}")
                                       if cgroups else ""))
            for number, (case, argv, cwd, control) in enumerate(planned)]


def _true_of(build: Build) -> Path:
    """A static /bin/true of BUILD: the init of the guest whose own build
    it is (it stands in as true), else of the host's guest."""
    from ..guests import all_guests, host_guest

    guest = next((g for g in all_guests() if g.init_build.name == build.name), None) or host_guest(os.uname().machine)
    if guest is None:
        raise NoVerdict(f"no guest of this host's {os.uname().machine} to build a /bin/true for the container")
    return programs.init(guest)


# Room for the root file system and a runtime's storage under the
# scratch directory (the executables are a few MB; an imported image and
# its layer twice that).
CONTAINER_ROOM = 64 << 20


def _lines(text: str) -> list[str]:
    return text.split("\n")[:-1] + ([text.rsplit("\n", 1)[-1]] if text and not text.endswith("\n") else [])


# What is kept of each of a run's streams: its first and its last bytes,
# and of those, as many lines. A runtime may print without end; what it
# printed between is cut, and the lines say how much.
HEAD = TAIL = 16 * 1024
LINES = 100
READ = 1 << 20


class Capture:
    """One stream of a run, read from a pipe as it comes: its first HEAD
    and last TAIL bytes, and the count of what came between them."""

    def __init__(self, descriptor: int) -> None:
        self.descriptor: int | None = descriptor
        os.set_blocking(descriptor, False)
        self.head, self.tail = bytearray(), bytearray()
        self.total = 0

    def read(self) -> bool:
        """Reads what is there; False once nothing more is (for now, or at
        its end, when the pipe is closed)."""
        if self.descriptor is None:
            return False
        try:
            data = os.read(self.descriptor, READ)
        except BlockingIOError:
            return False
        except OSError:
            data = b""
        if not data:
            self.close()
            return False
        self.total += len(data)
        room = HEAD - len(self.head)
        if room > 0:
            self.head += data[:room]
            data = data[room:]
        self.tail += data
        del self.tail[:-TAIL]
        return True

    def drain(self) -> None:
        """What is left in the pipe, once no process of the run writes to it."""
        while self.read():
            pass
        self.close()

    def close(self) -> None:
        if self.descriptor is not None:
            os.close(self.descriptor)
            self.descriptor = None

    def lines(self) -> list[str]:
        whole = self.total == len(self.head) + len(self.tail)
        if whole and (self.head + self.tail).count(b"\n") <= 2 * LINES:
            return _lines((self.head + self.tail).decode(errors="replace"))
        head = bytes(self.head + self.tail) if whole else bytes(self.head)
        tail = head if whole else bytes(self.tail)
        head = b"".join(head.splitlines(keepends=True)[:LINES])
        tail = b"".join(tail.splitlines(keepends=True)[-LINES:])
        cut = self.total - len(head) - len(tail)
        return [*_lines(head.decode(errors="replace")), f"[... {cut} bytes cut: {self.total} bytes in all ...]",
                *_lines(tail.decode(errors="replace"))]


@dataclasses.dataclass
class Live:
    run: Run
    child: subprocess.Popen
    cgroup: containment.Cgroup | None
    deadline: float
    streams: tuple[Capture, Capture]
    held: ending.Pidfd | None  # its own process, whose end wakes the wait
    ended: tuple[int | None, float] | None = None  # its status, and when its own process ended


# How often the process tree is read while runs run.
SCAN_EVERY = 0.05


class ContainedRuns:
    """Starts runs, each in its cgroup, and ends them; with no cgroup,
    one run at a time. The process tree below this one (a subreaper) is
    watched besides: what leaves its cgroup is found there."""

    def __init__(self, prefix: list[str], timeout: int, work: Path) -> None:
        self.prefix, self.timeout, self.work = prefix, timeout, work
        self.subreaper = ending.set_subreaper(True)
        self.cgroups = containment.cgroup2_root()
        self.tree = containment.Tree(work / containment.SEEN_FILE)
        self.live: list[Live] = []
        # Every cgroup made, kept from before its run starts: a stop
        # signal in the middle of a start leaves no run uncounted.
        self.made: list[containment.Cgroup] = []
        self.reaped = 0
        self.stray: list[str] = []  # what outlived the runs, of no run known
        # A daemon started for the runtime (dockerd), ended by its driver.
        self.spared: frozenset[int] = frozenset()

    def run_all(self, runs: list[Run]) -> None:
        if self.cgroups is None:
            for run in runs:
                self._start(run, None)
                self._wait_all()
        else:
            for number, run in enumerate(runs):
                self.made.append(containment.Cgroup(self.cgroups, f"check-runtime.{os.getpid()}.{number}"))
                self._start(run, self.made[-1])
            self._wait_all()
        self.stray = self._end_strays()
        self.reaped += ending.reap()
        self._remove_cgroups()

    def _end_strays(self) -> list[str]:
        """What is still alive below this process once every run has ended
        (an orphan that left its cgroup), after the grace; then killed."""
        deadline = time.monotonic() + containment.GRACE
        while True:
            self.reaped += ending.reap()
            self.tree.scan({}, spared=self.spared)
            alive = [seen for owner in self.tree.owners() for seen in self.tree.alive(owner)]
            if not alive or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        left = [name for owner in self.tree.owners() for name in self.tree.end(owner)]
        if self.cgroups is not None:  # (without, each run's end killed what was below)
            left += containment.end_descendants(grace=0, spared=self.spared)
        return list(dict.fromkeys(left))

    def _remove_cgroups(self) -> None:
        for cgroup in self.made:
            cgroup.remove()
        self.made.clear()

    def _start(self, run: Run, cgroup: containment.Cgroup | None) -> None:
        pipes = [os.pipe2(os.O_CLOEXEC) for _ in range(2)]
        try:
            # Killed should this process die outright.
            child = ending.start(run.command or [*self.prefix, *run.argv], cwd=run.cwd, env=run.env, stdout=pipes[0][1],
                                 stderr=pipes[1][1], setup=cgroup.join if cgroup else None,
                                 death_signal=signal.SIGKILL)
        except OSError as error:
            for pipe in pipes:
                os.close(pipe[0])
            run.error = f"{self.prefix[0]}: {error.strerror}"
            if cgroup is not None:
                cgroup.kill()
            return
        finally:
            for pipe in pipes:
                os.close(pipe[1])
        run.pid = child.pid
        streams = (Capture(pipes[0][0]), Capture(pipes[1][0]))
        try:
            held: ending.Pidfd | None = ending.Pidfd(child.pid)
        except OSError:
            held = None  # its end is seen by polling alone
        self.live.append(Live(run, child, cgroup, time.monotonic() + self.timeout, streams, held))

    def _scan(self) -> None:
        self.tree.scan({live.child.pid: live.run.name for live in self.live if live.ended is None},
                       {live.run.name: live.cgroup.path.name for live in self.live if live.cgroup is not None},
                       self.spared)

    def _read(self, seconds: float) -> None:
        """Reads what the runs print, for up to SECONDS, or until a run's
        own process ends."""
        poller = select.poll()
        streams = {capture.descriptor: capture for live in self.live for capture in live.streams
                   if capture.descriptor is not None}
        for descriptor in streams:
            poller.register(descriptor, select.POLLIN)
        for live in self.live:
            if live.held is not None and live.ended is None:
                poller.register(live.held.fd, select.POLLIN)
        for descriptor, _ in poller.poll(seconds * 1000):
            if descriptor not in streams:
                continue
            for _ in range(16):
                if not streams[descriptor].read():
                    break

    def _wait_all(self) -> None:
        """Waits for each run's process, to its deadline; then gives what it
        started the grace to end by itself (all runs' graces at once)."""
        scanned = 0.0
        while self.live:
            now = time.monotonic()
            if now > scanned + SCAN_EVERY:
                self._scan()
                scanned = now
            for live in list(self.live):
                run, child, cgroup = live.run, live.child, live.cgroup
                if live.ended is None:
                    status = child.poll()
                    if status is None and now < live.deadline:
                        continue
                    if status is None:
                        run.hung = True
                        self._kill(live)
                        status = child.wait()
                    live.ended = (None if run.hung else status, now)
                status, at = live.ended
                going = (cgroup is not None and cgroup.populated()) or self.tree.alive(run.name)
                if not run.hung and going and now < at + containment.GRACE:
                    continue
                left = cgroup.end(grace=0) if cgroup is not None else []
                if cgroup is None and not run.hung:
                    left += containment.end_descendants(spared=self.spared)
                left += self.tree.end(run.name)
                run.left = list(dict.fromkeys(left))
                self.live.remove(live)
                ending.CHILDREN.finished(child)
                if live.held is not None:
                    live.held.close()
                for capture in live.streams:
                    capture.drain()
                self._record(run, status, live.streams)
            self._read(0.005)

    def _kill(self, live: Live) -> None:
        if live.cgroup is not None:
            live.cgroup.kill()
        else:
            containment.end_descendants(grace=0, spared=self.spared)
        self.tree.end(live.run.name)

    def _record(self, run: Run, status: int | None, streams: tuple[Capture, Capture]) -> None:
        end = None if status is None else (f"status {status}" if status >= 0 else f"signal {-status}")
        result = CaseResult(run.name, " ".join(run.argv), end=end)
        result.out = streams[0].lines()
        result.err = streams[1].lines()
        run.result = result

    def stop_all(self) -> None:
        """Everything still running ended, as on a stop signal."""
        for cgroup in self.made:
            cgroup.kill()
        self.tree.kill_all()
        for live in self.live:
            self._kill(live)
            live.child.wait()
            ending.CHILDREN.finished(live.child)
            if live.held is not None:
                live.held.close()
            for capture in live.streams:
                capture.close()
        self.live.clear()
        if self.cgroups is None:
            containment.end_descendants(grace=0, spared=self.spared)
        ending.reap()
        self._remove_cgroups()
        self.tree.close()


# The verdict.


def failure_name(run: Run) -> str | None:
    """What the deciding run's failure is called; None when it passed."""
    assert run.result is not None
    if run.hung:
        return HANG
    if run.case.judge(run.result) is None:
        return None
    err = "\n".join(run.result.err)
    if (run.result.end or "").startswith("signal"):
        return CRASH
    if os.strerror(errno.ENOSYS) in err:
        return NO_PTRACE
    if os.strerror(errno.EPERM) in err:
        return REFUSED
    if cases.lost_link(run.result):
        return LINK_LOST
    return OTHER


def contradicting_control(runs: list[Run]) -> tuple[Run, str] | None:
    """A control that cannot come out otherwise than on Linux where the
    check passes (a probe with no exec, or after an exec from the main
    thread, is no harder than the check), and what its failure is called:
    such a pass is not to be believed (a runtime that hides a tracer of
    its own and exits 0 whatever happened)."""
    for run in runs:
        if run.name not in (NO_EXEC, MAIN_THREAD_EXEC) or run.result is None:
            continue
        if run.hung:
            return run, HANG
        if run.case.judge(run.result) is None:
            continue
        said = "\n".join(run.result.out)
        if (run.result.end or "").startswith("signal"):
            return run, CRASH
        if "ENOSYS" in said:
            return run, NO_PTRACE
        if "EPERM" in said:
            return run, REFUSED
        if "ESRCH" in said:
            return run, LINK_LOST
        return run, OTHER
    return None


def program_ran(runs: list[Run]) -> bool:
    """Whether the program itself printed anything of its own in any run:
    otherwise the runtime failed before it (or was never found)."""
    return any(run.result and any(cases.OWN_LINE.match(line) for line in run.result.out) for run in runs if not run.control)


def explain(name: str, controls: dict[str, list[str]]) -> str:
    """Why, as far as the controls' lines tell (each control's stdout)."""
    main_thread = controls.get(MAIN_THREAD_EXEC, [])
    no_exec = controls.get(NO_EXEC, [])
    if name == LINK_LOST:
        if "probe: ESRCH" in no_exec:
            return "the runtime answers a tracer's requests with ESRCH even with no exec"
        if "probe after exec: ok" in main_thread:
            return "the child's tracer is lost when a secondary thread executes; an exec from the main thread keeps it"
        return "the traced child is lost at an exec, from the main thread too"
    if name == NO_PTRACE:
        return "ptrace answers ENOSYS: the runtime has no ptrace"
    if name == REFUSED:
        refused_anyway = "traceme: EPERM" in no_exec or "probe: EPERM" in no_exec
        return "ptrace is refused (EPERM): a tracer already present, or a policy" + (", with no exec too" if refused_anyway else "")
    if name == CRASH:
        return "a run ended by a signal that the program did not send itself"
    if name == HANG:
        return "a run did not end within the time-out and was killed"
    if name == LEFT_PROCESSES:
        return "the runtime left processes alive after the run"
    return "the check printed or ended otherwise than Linux makes it"


class Check:
    def __init__(self, options: Options, out: RuntimeText | RuntimeKtap, work: Path) -> None:
        self.options, self.out, self.work = options, out, work
        self.runner: ContainedRuns | None = None
        self.files: list[str] = []  # what the runs left as files, removed
        self.runs: list[Run] = []
        self.result = RuntimeJudgement(NO_VERDICT, build=options.build.name, timeout=options.timeout,
                                       prefix=list(options.prefix))

    def run(self) -> int:
        options = self.options
        if shutil.which(options.prefix[0]) is None:
            raise NoVerdict(f"no runtime {shown(options.prefix[0])}: not found, or not executable")
        # A runtime named by a path is the caller's, where the caller
        # stands, not where each run starts.
        prefix = [os.path.abspath(options.prefix[0]) if "/" in options.prefix[0] else options.prefix[0], *options.prefix[1:]]
        packages.need(*programs.needs(options.build))  # the one install, once the runtime is found
        program, probe = build_executables(options.build)
        if options.container:
            return self.run_contained(prefix, program, probe)
        self.out.line(f"runtime: {' '.join(options.prefix)} ({options.build.name} build, time-out {options.timeout} s)")
        runs = self.runs = plan_runs(program, probe, self.work)
        self.runner = ContainedRuns(prefix, options.timeout, self.work)
        started, since = time.monotonic(), time.time() - 1
        self.runner.run_all(runs)
        self.files = files_left(runs, self.runner.tree, since)
        return self.judge(runs, time.monotonic() - started)

    def run_contained(self, prefix: list[str], program: Path, probe: Path) -> int:
        """The runs in containers; then, on a failure, the deciding run
        again with each part of the confinement removed that the kind can
        remove, to say which part did it. Whatever the runtime made is
        removed on every way out."""
        options = self.options
        containers.free_space(self.work, CONTAINER_ROOM)
        executables = {PROGRAM_NAME: program, PROBE_NAME: probe, "true": _true_of(options.build)}
        self.out.line(f"runtime: {' '.join(options.prefix)} ({options.build.name} build, in {options.container} "
                      f"containers, time-out {options.timeout} s)")
        with containers.taking_turns():
            ledger = containers.Ledger()
            driver = containers.DRIVERS[options.container](prefix, self.work, executables, options.seccomp)
            try:
                driver.prepare()
                runs = self.runs = plan_contained_runs(driver, prefix, self.work)
                self.runner = ContainedRuns(prefix, options.timeout, self.work)
                self.runner.spared = driver.spared()
                started = time.monotonic()
                self.runner.run_all(runs)
                status = self.judge(runs, time.monotonic() - started)
                if self.result.verdict == FAIL and self.result.outcome != LEFT_PROCESSES:
                    self.diagnose(driver)
                return status
            finally:
                # The runs end before the runtime's clean-up (on a stop
                # signal they are still going), so that its cgroups are
                # empty to remove.
                with ending.signals_held():
                    if self.runner is not None:
                        self.runner.stop_all()
                    driver.clean()
                    removed = ledger.clear()
                if removed:
                    self.out.line(f"removed what the runtime left outside the run's directory: {', '.join(removed)}")

    def diagnose(self, driver: containers.Container) -> None:
        """The normal run again with each removable part of the
        confinement removed: the first without which it passes did it."""
        found: list[str] = []
        guilty = ""
        for what, part, prefix, drop_profile in driver.without():
            place = self.work / f"without.{len(found)}"
            place.mkdir()
            driver.dropped = drop_profile
            run = plan_contained_runs(driver, prefix, place)[0]
            driver.dropped = False
            runner = self.runner = ContainedRuns(prefix, self.options.timeout, place)
            runner.spared = driver.spared()
            runner.run_all([run])
            name = failure_name(run) if run.result is not None else HANG
            found.append(f"{what} {'passes' if name is None else 'still fails: ' + name}")
            if name is None:
                guilty = part
                break
        if not found:
            return
        said = "the same run " + "; ".join(found) + (f": {guilty} did it" if guilty else "")
        self.result.reason += f"; {said}"
        self.out.line(f"diagnosis: {said}")

    def judge(self, runs: list[Run], took: float) -> int:
        failed_to_start = next((run.error for run in runs if run.error), "")
        if failed_to_start or not program_ran(runs):
            said = failed_to_start or next((line for run in runs if run.result for line in run.result.err if line.strip()), "")
            if not said and all(run.hung for run in runs):
                said = f"no run ended within {self.options.timeout} s"
            raise NoVerdict(f"the runtime did not run the program ({said or 'it printed nothing'})")
        # Every run that started was recorded: a result, or a hang.
        problems = {run.name: ("did not end within the time-out" if run.hung or run.result is None else run.case.judge(run.result))
                    for run in runs}
        for run in runs:
            named = failure_name(run) if run.name in DECIDING else None
            self.show(run, f"{named}: {problems[run.name]}" if named and problems[run.name] else problems[run.name])
        self.out.cases_done()
        controls = {run.name: run.result.out for run in runs if run.control and run.result}
        for run in runs:
            if run.name not in DECIDING and problems[run.name]:
                self.warn(f"{run.case.warning} (it {problems[run.name]})")
        left = [f"{run.name}: {_named(run.left)}" for run in runs if run.left]
        if self.runner and self.runner.stray:
            left.append(f"an orphan of one of the runs: {_named(self.runner.stray)}")
        for line in left:
            self.warn(f"left alive after the run, killed: {line}")
        for line in self.files:
            self.warn(f"left as files after the run, removed: {line}")
        self.out.containment(not left, "; ".join(left), "; ".join(self.files))
        if self.runner and self.runner.reaped:
            self.out.line(f"orphans of the runtime reaped after they had ended: {self.runner.reaped}")
        names = [name for name in (failure_name(run) for run in runs if run.name in DECIDING) if name]
        how = f"({self.options.build.name} build, {took:.1f} s)"
        result = self.result
        result.seconds, result.left = took, left
        for run in runs:
            assert run.result is not None
            result.cases.append(CaseOutcome(run.name, NOT_OK if problems[run.name] else OK, problems[run.name] or "",
                                            run.result.argv, list(run.result.out), list(run.result.err), run.result.end))
        if names:
            result.verdict, result.outcome, result.reason = FAIL, names[0], explain(names[0], controls)
        elif left:
            result.verdict, result.outcome = FAIL, LEFT_PROCESSES
            result.reason = "the check passed, but the runtime left processes alive after it"
        elif contradiction := contradicting_control(runs):
            control, result.outcome = contradiction
            assert control.result is not None
            result.verdict = FAIL
            result.reason = (f"the check passed, but the control probes contradict it: {control.name} printed "
                             f"{_quoted(control.result.out)}, where it should have {control.case.expects}")
        elif passed := [run for run in runs if run.case.passed_instead and run.result and run.case.passed_instead(run.result)]:
            result.verdict, result.outcome = FAIL, OTHER
            result.reason = "the check " + cases.passed_instead([f"{run.name} {problems[run.name]}" for run in passed])
        else:
            result.verdict, result.outcome = PASSED, PASS
            result.reason = "the new image traced the child after the exec"
        self.out.line(f"verdict: {result.outcome} {how}: {result.reason}")
        return result.status

    def show(self, run: Run, problem: str | None) -> None:
        assert run.result is not None
        self.out.case(run.case, run.result, problem)
        if run.hung:
            self.out.line(f"  no end within {self.options.timeout} s: killed")

    def warn(self, text: str) -> None:
        say(printable(f"warning: {text}"))
        self.out.note(f"warning: {text}")


class RuntimeText(Text):
    def containment(self, ok: bool, left: str, files: str = "") -> None:
        alive = ("no process" if files else "nothing seen") if ok else left
        self.line(f"left after the runs: {alive}" + (f"; files, removed: {files}" if files else "") + f"; {NOT_WATCHED}")

    def unjudged_all(self, directive: str) -> None:
        pass


# The runs, in plan_runs's order.
RUN_NAMES = (*DECIDING, "wrong-count", "untraced-id", *(c.name for c in CONTROLS))


def not_judged(result: RuntimeJudgement, reason: str) -> RuntimeJudgement:
    """RESULT as no verdict for REASON: each run it has not judged (all,
    when the runtime never ran the program) is not run, for that reason."""
    result.verdict, result.reason = NO_VERDICT, reason
    judged = {case.name for case in result.cases}
    result.cases += [CaseOutcome(name, NOT_RUN, reason) for name in RUN_NAMES if name not in judged]
    return result


class RuntimeKtap(Ktap):
    TESTS = [*RUN_NAMES, "nothing-left"]

    def header(self) -> None:
        from ..judge.ktap import Writer

        self.writer = Writer(len(self.TESTS))
        self.writer.start()
        self.done: set[str] = set()

    def case(self, case, result, problem) -> None:
        super().case(case, result, problem)
        self.done.add(case.name)

    def containment(self, ok: bool, left: str, files: str = "") -> None:
        # (The files are said in the warnings before it.)
        self.writer.result(ok, "nothing-left", "" if ok else left)
        self.done.add("nothing-left")

    def unjudged_all(self, directive: str) -> None:
        for name in self.TESTS:
            if name not in getattr(self, "done", set()):
                self.writer.result(False, name, directive)
