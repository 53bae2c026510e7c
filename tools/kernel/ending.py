"""Ending cleanly on a signal: what runs under `signals_end_the_run` is
left through an exception on SIGTERM or SIGHUP, so that every clean-up on
the way out (a guest killed, a build stopped, a directory removed) runs,
and the process ends with the status a shell gives (128 plus the signal's
number). `signals_held` keeps a second signal from cutting that clean-up
short. `end_group` stops a child's whole process group, and
`ends_with_its_parent` makes a child end with this process."""
from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import subprocess

PR_SET_PDEATHSIG = 1
_PRCTL = ctypes.CDLL(None, use_errno=True).prctl  # looked up before any fork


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
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, held)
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


def ends_with_its_parent() -> None:
    """In a child before its exec (Popen's preexec_fn): SIGTERM when the
    thread that started it ends, this process killed outright included,
    so that nothing it started outlives a SIGKILL for long."""
    _PRCTL(PR_SET_PDEATHSIG, signal.SIGTERM)
