"""No verdict, and the one line that says why: every end of a tool that is
not the check's own outcome (a fault of the machine, of the input, of the
tool itself) is "no verdict" with one line of reason, never a traceback."""
from __future__ import annotations

import errno
import os
import sys
import tempfile
from collections.abc import Callable
from pathlib import Path


class NoVerdict(Exception):
    """No verdict came back: the reason is the message."""


def _user() -> str:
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
        where = f"{error.filename}: " if error.filename else ""
        text = error.strerror or str(error)
        scratch = tempfile.gettempdir()
        if error.errno == errno.ENOSPC and str(error.filename).startswith(scratch + "/"):
            return f"{where}{text}: the temporary directory {scratch} is full"
        if error.errno in (errno.EACCES, errno.EPERM, errno.EROFS):
            return f"{where}{text}, for {_user()}"
        return f"{where}{text}"
    if isinstance(error, UnicodeDecodeError):
        return f"a file that should be text is not UTF-8 (byte {error.start}: {error.reason})"
    return f"internal error: {type(error).__name__}: {error}"


def guarded(main: Callable[[list[str]], int], argv: list[str], no_verdict: int = 2) -> int:
    """main(argv), with every exception that escapes it ended as no
    verdict: the entry points' last guard."""
    try:
        return main(argv)
    except Exception as error:  # noqa: BLE001 - every fault ends the same way
        sys.stdout.flush()
        print(f"{Path(sys.argv[0]).name}: no verdict: {reason(error)}", file=sys.stderr, flush=True)
        return no_verdict
