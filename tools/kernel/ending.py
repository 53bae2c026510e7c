"""Ending cleanly on a signal: what runs under `signals_end_the_run` is
left through an exception on SIGTERM or SIGHUP, so that every clean-up on
the way out (a guest killed, a build stopped, a directory removed) runs,
and the process ends with the status a shell gives (128 plus the signal's
number). `signals_held` keeps a second signal from cutting that clean-up
short. `end_group` stops a child's whole process group, and `run` is the
one way the tools run a child: in a session of its own, with a time-out,
its group ended on every way out."""
from __future__ import annotations

import contextlib
import ctypes
import functools
import os
import select
import signal
import subprocess
import threading

# The signals a tool turns into an orderly stop.
STOP_SIGNALS = frozenset({signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
_PR_SET_PDEATHSIG = 1
# Loaded here: a child between fork and exec must not load a library.
_LIBC = ctypes.CDLL(None, use_errno=True)


class _Ended(BaseException):
    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _raise(signum, _frame):
    raise _Ended(signum)


@contextlib.contextmanager
def signals_end_the_run():
    """Leaves the caller's own handlers alone, and does nothing outside
    the main thread."""
    installed = {}
    for signum in (signal.SIGTERM, signal.SIGHUP):
        with contextlib.suppress(ValueError):
            if signal.getsignal(signum) == signal.SIG_DFL:
                installed[signum] = signal.signal(signum, _raise)
    try:
        yield
    except _Ended as ended:
        raise SystemExit(128 + ended.signum) from None
    finally:
        for signum, previous in installed.items():
            signal.signal(signum, previous)


@contextlib.contextmanager
def signals_held():
    """Holds SIGINT, SIGTERM and SIGHUP back while a clean-up runs, so that
    a second signal cannot cut it short; they arrive when it is done."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def end_group(child: subprocess.Popen, grace: float = 10) -> None:
    """SIGTERM to the child's process group, SIGKILL after the grace, and
    the child reaped."""
    for signum, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, None)):
        with contextlib.suppress(ProcessLookupError):
            os.killpg(child.pid, signum)
        try:
            child.wait(wait)
            return
        except subprocess.TimeoutExpired:
            pass


class StopSignal(Exception):
    """A stop signal asked this process to end: raised in the main thread
    by `stop_on_signals`'s handler, so that what runs is cancelled on the
    way out and the tool ends with 128 plus its number."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.signal = number


def stop_on_signals() -> None:
    """SIGHUP, SIGINT and SIGTERM raise StopSignal; another one while it
    unwinds is ignored, so that the cancelling is not cut short."""
    for number in STOP_SIGNALS:
        signal.signal(number, _raise_stop_signal)


def _raise_stop_signal(number: int, _frame: object) -> None:
    for other in STOP_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    raise StopSignal(number)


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
            child = subprocess.Popen(args, start_new_session=True, stdin=subprocess.DEVNULL, **options)
            self._running.add(child)
            return child

    def finished(self, child: subprocess.Popen) -> None:
        with self._lock:
            self._running.discard(child)

    def stop_all(self, grace: float = 10) -> None:
        """SIGTERM to every group at once, then each one ended as end_group does."""
        with self._lock:
            self.stopped = True
            running = list(self._running)
        for child in running:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGTERM)
        for child in running:
            end_group(child, grace)


CHILDREN = Children()


def run(args: list[str], timeout: float | None = None, *, log=None, cwd=None, env=None, grace: float = 10,
        death_signal: int | None = None, children=CHILDREN) -> tuple[int | None, str, str]:
    """Runs a child to its end: its status (negative: the signal that ended
    it; None when it did not end within TIMEOUT seconds), its standard
    output and its standard error (both empty when they go to LOG, a binary
    file). Its process group is ended (end_group, with GRACE) on every way
    out, what it left behind included. With DEATH_SIGNAL the kernel sends
    it that signal when this thread dies outright. CHILDREN is the registry
    (start and finished) that a stop ends it through. Raises Stopping when
    the registry is stopped."""
    options: dict = {"cwd": cwd, "env": env}
    if log is None:
        options.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
    else:
        options.update(stdout=log, stderr=subprocess.STDOUT)
    # Where the signal handlers run, a stop signal waits until there is a
    # child to end: it cannot fall between the start and the `try`.
    main = threading.current_thread() is threading.main_thread()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS if main else ())
    if main or death_signal is not None:
        options["preexec_fn"] = functools.partial(_child_setup, previous, death_signal)
    try:
        child = children.start(args, **options)
        out = err = ""
        try:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)
            if log is None:
                out, err = child.communicate(timeout=timeout)
            else:
                _wait(child, timeout)
            status = child.returncode
        except subprocess.TimeoutExpired:
            status = None
        finally:
            with signals_held():
                end_group(child, grace)
                children.finished(child)
        if status is None and log is None:
            out, err = child.communicate()
        return status, out, err
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _child_setup(mask, death_signal: int | None) -> None:
    """In the child before its exec: the signals held around its start are
    its own again."""
    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
    if death_signal is not None:
        _LIBC.prctl(_PR_SET_PDEATHSIG, death_signal)


def _wait(child: subprocess.Popen, timeout: float | None) -> int:
    """Popen.wait(timeout), which sleeps in steps of up to 50 ms; this
    wakes as the child ends, on its pidfd (Linux 5.3 on)."""
    try:
        pidfd = os.pidfd_open(child.pid)
    except OSError:
        return child.wait(timeout)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        if not poller.poll(None if timeout is None else timeout * 1000):
            raise subprocess.TimeoutExpired(child.args, timeout)
    finally:
        os.close(pidfd)
    return child.wait()
