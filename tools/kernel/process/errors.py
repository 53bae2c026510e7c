"""No verdict, and the one line that says why: every end of a tool that is
not the check's own outcome (a fault of the machine, of the input, of the
tool itself) is "no verdict" with one line of reason, never a traceback.
`guarded` is every tool's top level: it turns a stop signal into
"stopped by signal N" and 128 + N, and every other fault into that line;
`say` is how a tool prints a progress line or a note. A standard output or
error that is closed, or whose reader went away, changes neither the
status a run earns nor what it cleans up."""
from __future__ import annotations

import contextlib
import errno
import os
import re
import signal
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path

from . import ending


class NoVerdict(Exception):
    """No verdict came back: the reason is the message."""


class WrongCommandLine(NoVerdict):
    """No verdict because the command line names what is not there (a
    tree, a file): nothing it could name would be judged, so git bisect
    run is told to stop rather than to skip a commit."""


def shown(name: object) -> str:
    """A name (a path, a package) as a reason shows it: as it is, or, when
    it holds a control character (a newline, an escape), quoted, its
    characters escaped, so that the reason stays one line."""
    text = str(name)
    return text if text.isprintable() else repr(text)


def user() -> str:
    """Who this process runs as, for a reason that a permission fails."""
    try:
        import pwd

        return f"{pwd.getpwuid(os.geteuid()).pw_name} (uid {os.geteuid()})"
    except (ImportError, KeyError):
        return f"uid {os.geteuid()}"


def reason(error: BaseException) -> str:
    """The one line that says why `error` left no verdict."""
    if isinstance(error, NoVerdict):
        return str(error)
    if isinstance(error, OSError):
        where = f"{shown(error.filename)}: " if error.filename else ""
        text = error.strerror or str(error)
        scratch = tempfile.gettempdir()
        if error.errno == errno.ENOSPC and str(error.filename).startswith(scratch + "/"):
            return f"{where}{text}: the temporary directory {scratch} is full"
        if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
            return f"{where}{text}, for {user()}"
        return f"{where}{text}"
    if isinstance(error, UnicodeDecodeError):
        return f"a file that should be text is not UTF-8 (byte {error.start}: {error.reason})"
    return f"internal error: {type(error).__name__}: {error}"


def tool() -> str:
    """The running command's name, the prefix of its messages."""
    return Path(sys.argv[0]).name or "kernel"


# C0 and C1 controls and DEL: a terminal acts on them (ESC starts a
# sequence, CR returns to the line's start), and a newline starts a line
# that a reader of the output takes for one of the tool's own.
_CONTROL = re.compile("[\x00-\x08\x0a-\x1f\x7f-\x9f]")


def printable(text: str) -> str:
    """TEXT with each control character written as \\xNN (a tab stays):
    safe to quote on a terminal and on one line of a file."""
    return _CONTROL.sub(lambda match: f"\\x{ord(match.group()):02x}", text)


def say(text: str) -> None:
    """A progress line or a note, TOOL: TEXT on standard error, after what
    standard output holds; what TEXT quotes (a path, a runtime's words)
    cannot act on the terminal."""
    with contextlib.suppress(OSError, ValueError, AttributeError):
        sys.stdout.flush()  # what came before, first
    with contextlib.suppress(OSError, ValueError, AttributeError):
        print(f"{tool()}: {printable(text)}", file=sys.stderr, flush=True)


class _Unfailing:
    """A standard stream that cannot fail its writer: once a write or a
    flush fails (its file closed, its pipe's reader gone, its disk full),
    the descriptor is /dev/null from then on, for this process and for
    the children it starts, and what was held back goes there."""

    def __init__(self, stream, descriptor: int) -> None:
        self._stream, self._descriptor = stream, descriptor

    def write(self, text: str) -> int:
        try:
            return self._stream.write(text)
        except (OSError, ValueError):
            self._lost()
            return len(text)

    def flush(self) -> None:
        try:
            self._stream.flush()
        except (OSError, ValueError):
            self._lost()

    def _lost(self) -> None:
        _to_devnull(self._descriptor)
        with contextlib.suppress(OSError, ValueError):
            self._stream.flush()

    def fileno(self) -> int:
        return self._descriptor

    def isatty(self) -> bool:
        with contextlib.suppress(OSError, ValueError):
            return self._stream.isatty()
        return False

    def __getattr__(self, name: str):
        return getattr(self._stream, name)


def _to_devnull(descriptor: int) -> None:
    with contextlib.suppress(OSError):
        null = os.open(os.devnull, os.O_RDWR)
        if null != descriptor:
            os.dup2(null, descriptor)
            os.close(null)


def unfailing_streams() -> None:
    """Standard input, output and error open (/dev/null where closed, so
    that no file this process opens takes their numbers and no child
    writes into it), and standard output and error that cannot fail."""
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
        except OSError:
            _to_devnull(descriptor)
    for name, descriptor in (("stdout", 1), ("stderr", 2)):
        stream = getattr(sys, name)
        if isinstance(stream, _Unfailing):
            continue
        if stream is None:  # closed when Python started
            stream = open(descriptor, "w", errors="backslashreplace", closefd=False)  # noqa: SIM115
        setattr(sys, name, _Unfailing(stream, descriptor))


def guarded(main: Callable[[list[str]], int], argv: list[str], no_verdict: int = 2, *,
            as_is: tuple[type[BaseException], ...] = (NoVerdict,), at_once: bool = False) -> int:
    """main(argv) as a tool's top level: a stop signal raises
    ending.StopSignal in it, and ends as "stopped by signal N" with 128 + N;
    every other exception that escapes it ends as no verdict, with its
    reason (the message alone for AS_IS's kinds), and NO_VERDICT. Either
    way the run's children are ended first. AT_ONCE: a stopped tool whose
    threads may still wait on what was ended leaves at once."""
    unfailing_streams()
    ending.stop_on_signals()
    try:
        try:
            return main(argv)
        finally:
            # The way out is not cut short: the process ends right after.
            signal.pthread_sigmask(signal.SIG_BLOCK, ending.STOP_SIGNALS)
            ending.CHILDREN.stop_all()
    except ending.StopSignal as stopped:
        say(f"stopped by signal {stopped.signal}")
        if at_once:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(128 + stopped.signal)
        return 128 + stopped.signal
    except Exception as error:  # noqa: BLE001 - every fault ends the same way
        say(str(error) if isinstance(error, as_is) else f"no verdict: {reason(error)}")
        return no_verdict
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
