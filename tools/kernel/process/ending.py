"""The one way the tools run a child and the one way they stop.

Every child runs in a session and process group of its own, registered
in CHILDREN, so that a stop ends them all and nothing starts after it;
`run` runs one to its end, with a time-out, its group ended on every way
out. `start` hands back a child whose waiting the caller does itself (a
user-mode kernel that must stay unreaped, runs judged side by side), and
`start_daemon` one that outlives the tool (the lab's daemons). The rest
of a child's life is here too, for every layer: waiting on a pidfd
(`wait_exit`, `Pidfd`), ending a group (`end_group`), reaping (`reap`),
being a child subreaper (`subreaper`) and killing a cgroup
(`kill_cgroup`).

A stop signal (SIGHUP, SIGINT, SIGTERM) raises StopSignal in the main
thread, once: what runs is unwound, every clean-up on the way out runs,
and the tools' guard (errors.guarded) ends the process with 128 plus the
signal's number. `signals_held` keeps a second signal from cutting a
clean-up short."""
from __future__ import annotations

import contextlib
import ctypes
import functools
import os
import select
import signal
import subprocess
import threading
import time
from collections.abc import Callable
from pathlib import Path
from typing import Any

# The signals a tool turns into an orderly stop.
STOP_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
_PR_SET_PDEATHSIG = 1
# Loaded here: a child between fork and exec must not load a library.
_LIBC = ctypes.CDLL(None, use_errno=True)


class StopSignal(BaseException):
    """A stop signal asked this process to end. Not an Exception: no
    handler of faults takes it for one; only the guard ends it."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.signal = number


def stop_on_signals() -> None:
    """The first of SIGHUP, SIGINT and SIGTERM raises StopSignal; those
    after it do nothing, so that the unwinding is not cut short. (Caught,
    not ignored: a child started meanwhile gets the default handlers.)"""
    for number in STOP_SIGNALS:
        signal.signal(number, _raise_stop_signal)


def _raise_stop_signal(number: int, _frame: object) -> None:
    for other in STOP_SIGNALS:
        signal.signal(other, _after_the_first)
    raise StopSignal(number)


def _after_the_first(_number: int, _frame: object) -> None:
    pass


@contextlib.contextmanager
def signals_held():
    """Holds SIGINT, SIGTERM and SIGHUP back while a clean-up runs, so that
    a second signal cannot cut it short; they arrive when it is done."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def end_group(child: subprocess.Popen, grace: float = 10, *, first: str | None = "group") -> None:
    """Ends the child's process group: SIGTERM first (FIRST: to the whole
    "group", to the child alone as "leader" (a daemon that ends its own
    helpers in order; what it leaves of its group gets no grace), None
    for no SIGTERM), up to GRACE seconds for the group to end, then SIGKILL
    to it; the child is reaped only then,
    so that its id still names the group, and what of the group came back
    to this process (a subreaper) is reaped with it. A child reaped
    before is past that: its group gets the SIGTERM alone."""
    if child.returncode is not None:
        signal_group(child.pid, signal.SIGTERM)
        return
    if first is not None:
        if first == "leader":
            with contextlib.suppress(ProcessLookupError):
                child.send_signal(signal.SIGTERM)
        else:
            signal_group(child.pid, signal.SIGTERM)
        deadline = time.monotonic() + grace
        if wait_exit(child.pid, grace) and first == "group":
            while _group_alive(child.pid) and time.monotonic() < deadline:
                time.sleep(0.01)
    signal_group(child.pid, signal.SIGKILL)
    child.wait()
    reap(child.pid)


def _group_alive(group: int) -> bool:
    """Whether a process of GROUP but its leader, a zombie, still lives."""
    for entry in os.scandir("/proc"):
        if entry.name.isdigit() and int(entry.name) != group:
            try:
                with open(f"/proc/{entry.name}/stat", "rb") as stat:
                    fields = stat.read().rsplit(b")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[2] == b"%d" % group and fields[0] != b"Z":
                return True
    return False


def signal_group(group: int, number: int) -> None:
    """NUMBER to process group GROUP, gone or not this process's to signal."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(group, number)


# How long what was sent SIGKILL may take to be gone.
KILL_WAIT = 10.0


def reap(group: int | None = None) -> int:
    """Reaps the children of this process that have ended (a subreaper's
    orphans among them); the number reaped. With GROUP, those of that
    process group, which were sent SIGKILL: waited for, up to KILL_WAIT
    seconds, until none of them is left."""
    reaped, deadline = 0, time.monotonic() + KILL_WAIT
    while True:
        try:
            pid, _ = os.waitpid(-1 if group is None else -group, os.WNOHANG)
        except ChildProcessError:
            return reaped
        if pid:
            reaped += 1
        elif group is None or time.monotonic() > deadline:
            return reaped
        else:
            time.sleep(0.001)


class Pidfd:
    """A process held by a pidfd (Linux 5.3 on): its end is seen without
    reaping it, and no signal sent through it reaches a process that took
    its id after it. Raises OSError when there is no such process."""

    def __init__(self, pid: int) -> None:
        self.pid = pid
        self.fd = os.pidfd_open(pid)

    def ended(self, timeout: float | None = 0) -> bool:
        """Whether it has ended, waiting up to TIMEOUT seconds (None: until
        it does); it stays unreaped."""
        poller = select.poll()
        poller.register(self.fd, select.POLLIN)
        return bool(poller.poll(None if timeout is None else max(0, timeout) * 1000))

    def kill(self) -> None:
        with contextlib.suppress(OSError):
            signal.pidfd_send_signal(self.fd, signal.SIGKILL)

    def close(self) -> None:
        os.close(self.fd)


def wait_exit(pid: int, timeout: float | None) -> bool:
    """Whether child PID ended within TIMEOUT seconds (None: it is waited
    for), woken as it ends; it is not reaped, so that its id still names
    its group. Without pidfds, it is polled."""
    try:
        held = Pidfd(pid)
    except OSError:
        deadline = None if timeout is None else time.monotonic() + timeout
        try:
            while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
                if deadline is not None and time.monotonic() >= deadline:
                    return False
                time.sleep(0.01)
        except ChildProcessError:  # reaped already
            pass
        return True
    try:
        return held.ended(timeout)
    finally:
        held.close()


_PR_SET_CHILD_SUBREAPER, _PR_GET_CHILD_SUBREAPER = 36, 37


def set_subreaper(on: bool) -> bool:
    """Makes this process a child subreaper (or no longer one): the orphans
    of what it started come back to it to be reaped, not to the host's
    init. Whether the kernel took it."""
    return _LIBC.prctl(_PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0) == 0


@contextlib.contextmanager
def subreaper():
    """This process a child subreaper while the block runs, as it was
    after. Best effort: without it, the host's init reaps the orphans."""
    was = ctypes.c_int(0)
    _LIBC.prctl(_PR_GET_CHILD_SUBREAPER, ctypes.byref(was), 0, 0, 0)
    set_subreaper(True)
    try:
        yield
    finally:
        set_subreaper(bool(was.value))


def cgroup_pids(path: Path) -> list[int]:
    """The processes of cgroup PATH and of those below it."""
    pids = []
    for procs in [path / "cgroup.procs", *path.glob("*/**/cgroup.procs")]:
        with contextlib.suppress(OSError, ValueError):
            pids += [int(pid) for pid in procs.read_text().split()]
    return pids


def cgroup_empty(path: Path) -> bool:
    """Whether no process is left in cgroup PATH nor below it."""
    try:
        return "populated 0" in (path / "cgroup.events").read_text()
    except OSError:
        return not cgroup_pids(path)


def kill_cgroup(path: Path, wait: float = KILL_WAIT) -> list[int]:
    """Kills every process of cgroup PATH and below it, whatever it does
    with signals and wherever it went in the process tree: at once through
    cgroup.kill (Linux 5.14 on); SIGKILL to each, again and again, without
    it or when WAIT seconds did not empty it. The pids still there after
    WAIT more seconds."""
    try:
        (path / "cgroup.kill").write_text("1")
        rounds: tuple[bool, ...] = (False, True)
    except OSError:
        rounds = (True,)
    for repeat in rounds:
        deadline = time.monotonic() + wait
        while not cgroup_empty(path):
            if time.monotonic() > deadline:
                break
            if repeat:
                for pid in cgroup_pids(path):
                    with contextlib.suppress(OSError):
                        os.kill(pid, signal.SIGKILL)
            time.sleep(0.01)
        else:
            return []
    return cgroup_pids(path)


class Stopping(Exception):
    """The run is being stopped: no child starts any more."""


class Children:
    """The children of a run, each in a session and process group of its
    own, so that stop_all ends them all and nothing starts after it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._running: set[subprocess.Popen] = set()
        self.stopped = False

    def start(self, args: list[str], **options) -> subprocess.Popen:
        with self._lock:
            if self.stopped:
                raise Stopping()
            options.setdefault("stdin", subprocess.DEVNULL)
            child = subprocess.Popen(args, start_new_session=True, **options)
            self._running.add(child)
            return child

    def finished(self, child: subprocess.Popen) -> None:
        with self._lock:
            self._running.discard(child)

    def run(self, args: list[str], timeout: float | None = None, **options) -> tuple[int | None, str, str]:
        """`run`, with this registry."""
        return run(args, timeout, children=self, **options)

    def stop_all(self, grace: float = 10) -> None:
        """SIGTERM to every group at once, then each one ended as end_group does."""
        with self._lock:
            self.stopped = True
            running = list(self._running)
        for child in running:
            signal_group(child.pid, signal.SIGTERM)
        for child in running:
            end_group(child, grace)
            self.finished(child)


CHILDREN = Children()


def _options(previous_mask, death_signal: int | None, setup: Callable[[], None] | None, options: dict) -> dict:
    """Popen's options for a child whose start held the stop signals."""
    if previous_mask is not None or death_signal is not None or setup is not None:
        options["preexec_fn"] = functools.partial(_child_setup, previous_mask, death_signal, setup)
    return options


def _hold_if_main() -> tuple[bool, set]:
    """Where the signal handlers run, a stop signal waits until the child
    is registered (and, in `run`, until there is a `try` to end it): it
    cannot fall between the start and either."""
    main = threading.current_thread() is threading.main_thread()
    return main, signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS if main else ())


def start(args: list[str], *, death_signal: int | None = None, setup: Callable[[], None] | None = None,
          children: Children = CHILDREN, **options) -> subprocess.Popen:
    """Starts a child in a session of its own, registered in CHILDREN
    (so that a stop ends it), for the caller to wait for; the caller calls
    children.finished(child) once it has ended the child's group. SETUP
    runs in the child before its exec; DEATH_SIGNAL is sent to it by the
    kernel when this thread dies outright. Popen's other options pass
    through (its standard input is /dev/null unless given)."""
    main, previous = _hold_if_main()
    try:
        return children.start(args, **_options(previous if main else None, death_signal, setup, options))
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def run(args: list[str], timeout: float | None = None, *, log=None, merged: bool = False, binary: bool = False,
        cwd=None, env=None, grace: float = 10, death_signal: int | None = None,
        setup: Callable[[], None] | None = None, leaves_daemons: bool = False,
        children: Children = CHILDREN) -> tuple[int | None, Any, Any]:
    """Runs a child to its end: its status (negative: the signal that ended
    it; None when it did not end within TIMEOUT seconds), its standard
    output and its standard error (both empty when they go to LOG, a
    binary file; with MERGED, standard error is in standard output; bytes
    with BINARY). Its process group is ended (end_group, with GRACE) on
    every way out, what it left behind included; with LEAVES_DAEMONS
    (a command that starts a daemon in its group) only when it did not
    end by itself. DEATH_SIGNAL and SETUP as for `start`. CHILDREN is the
    registry that a stop ends it through. Raises Stopping when the
    registry is stopped."""
    options: dict = {"cwd": cwd, "env": env}
    if log is None:
        options.update(stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE)
        if not binary:
            options.update(text=True, errors="replace")
    else:
        options.update(stdout=log, stderr=subprocess.STDOUT)
    main, previous = _hold_if_main()
    try:
        child = children.start(args, **_options(previous if main else None, death_signal, setup, options))
        out = err = b"" if binary and log is None else ""
        status = None
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            if log is None:
                out, err = child.communicate(timeout=timeout)
            else:
                _wait(child, timeout)
            status = child.returncode
        except subprocess.TimeoutExpired:
            pass
        finally:
            with signals_held():
                if status is None or not leaves_daemons:
                    end_group(child, grace)
                children.finished(child)
        if status is None and log is None:
            out, err = child.communicate()
        return status, out, out[:0] if err is None else err
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def start_daemon(args: list[str], *, out, env=None, cwd=None, setup: Callable[[], None] | None = None) -> int:
    """Starts a daemon that outlives this process: in a session of its own,
    not registered (no stop ends it), its standard output and error to OUT
    (a binary file). Its pid, which names its session and process group,
    for stop_daemons."""
    child = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, env=env, cwd=cwd,
                             start_new_session=True, preexec_fn=setup)
    return child.pid


def stop_daemons(groups: list[int], alive: Callable[[int], bool], wait: float = 20) -> None:
    """Ends daemons' groups, all at once: SIGTERM, then SIGKILL to those
    still alive (by ALIVE, given the group's id) after WAIT seconds."""
    for number in (signal.SIGTERM, signal.SIGKILL):
        living = [group for group in groups if alive(group)]
        for group in living:
            signal_group(group, number)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(alive(group) for group in living):
            time.sleep(0.1)


def _child_setup(mask, death_signal: int | None, setup: Callable[[], None] | None) -> None:
    """In the child before its exec: the signals held around its start are
    its own again."""
    if mask is not None:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    if death_signal is not None:
        _LIBC.prctl(_PR_SET_PDEATHSIG, death_signal)
    if setup is not None:
        setup()


def _wait(child: subprocess.Popen, timeout: float | None) -> int:
    """Popen.wait(timeout), which sleeps in steps of up to 50 ms; this
    wakes as the child ends."""
    if not wait_exit(child.pid, timeout):
        assert timeout is not None  # a wait without one ends only on the child's end
        raise subprocess.TimeoutExpired(child.args, timeout)
    return child.wait()
