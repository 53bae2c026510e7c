"""The one way the tools run a child and the one way they stop.

Every child runs in a session and process group of its own, registered
in CHILDREN, so that a stop ends them all and nothing starts after it;
`run` runs one to its end, with a time-out, its group ended on every way
out. `start` hands back a child whose waiting the caller does itself (a
user-mode kernel that must stay unreaped, runs judged side by side), and
`start_daemon` one that outlives the tool (the lab's daemons).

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
            with contextlib.suppress(ProcessLookupError):
                os.killpg(child.pid, signal.SIGTERM)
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
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(group, number)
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
    wakes as the child ends, on its pidfd (Linux 5.3 on)."""
    try:
        pidfd = os.pidfd_open(child.pid)
    except OSError:
        return child.wait(timeout)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        if not poller.poll(None if timeout is None else timeout * 1000):
            assert timeout is not None  # a poll without one ends only on the child's end
            raise subprocess.TimeoutExpired(child.args, timeout)
    finally:
        os.close(pidfd)
    return child.wait()
