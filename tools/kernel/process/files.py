"""The files a run reads and writes, looked at before the run: an input
that is no regular file or larger than any of its kind holds, an output
whose place the user may not write or whose file system is full or
read-only. Each check gives the one line that says why, or None."""
from __future__ import annotations

import contextlib
import os
import stat
import tempfile
from pathlib import Path

from .errors import NoVerdict, reason, shown, user

# The largest LAVA job a tool reads: the matrix's are a few KiB.
MOST_JOB_BYTES = 4 << 20


def _no_room(directory: Path) -> str | None:
    """Why nothing can be written in DIRECTORY's file system, if so."""
    try:
        room = os.statvfs(directory)
    except OSError:
        return None
    if room.f_flag & os.ST_RDONLY:
        return f"{directory} is on a read-only file system"
    if room.f_bavail == 0 and os.geteuid() != 0 or room.f_bfree == 0:
        return f"no space left on the file system of {directory}"
    return None


def _writable_place(path: Path) -> str | None:
    """Why no file or directory can be made at PATH (which does not exist)."""
    parent = Path(os.path.abspath(path)).parent
    while not parent.exists() and parent != parent.parent:
        parent = parent.parent
    if not parent.is_dir():
        return f"{parent} is not a directory"
    if not os.access(parent, os.W_OK | os.X_OK):
        return f"{parent}: Permission denied, for {user()}"
    return _no_room(parent)


def _no_new_file(directory: Path) -> str | None:
    """Why no new file can be made in DIRECTORY, tried: a file system
    such as /proc takes none, whatever its modes say."""
    try:
        handle, name = tempfile.mkstemp(dir=directory, prefix=".probe.")
    except OSError as error:
        return f"no file can be made in {shown(directory)} ({error.strerror or error})"
    os.close(handle)
    os.unlink(name)
    return None


def unwritable_file(option: str, path: Path | None) -> str | None:
    """Why PATH cannot take the output that OPTION writes, found before
    the run: a directory, a device or a pipe (a file written at the end
    of a run must be a file), a place the user may not write, a full or
    read-only file system, one that takes no new file. None when it can
    (or when no PATH is given). What passes, write_output writes."""
    if path is None or path == Path(os.devnull):
        return None
    named = shown(path)
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        why = _writable_place(path) or _no_new_file(Path(os.path.abspath(path)).parent)
        return f"{option} {named}: {why}" if why else None
    except OSError as error:
        return f"{option} {reason(error)}"
    if stat.S_ISDIR(mode):
        return f"{option} {named} is a directory"
    if not stat.S_ISREG(mode):
        return f"{option} {named} is not a regular file"
    if not os.access(path, os.W_OK):
        return f"{option} {named}: Permission denied, for {user()}"
    why = _no_new_file(Path(os.path.abspath(path)).parent) or _no_room(path.parent)
    return f"{option} {named}: {why}" if why else None


def output_mode(*sources: Path) -> int:
    """The mode of an artefact made of SOURCES, before the umask: private
    to its owner when any of them is (a root-only file stays root's
    once copied), else readable by all as the umask lets it."""
    for source in sources:
        try:
            if not source.stat().st_mode & stat.S_IROTH:
                return 0o600
        except OSError:
            return 0o600
    return 0o666


def write_output(option: str, path: Path, data: bytes | str, mode: int = 0o666) -> None:
    """DATA as the file PATH that OPTION names, whole or not at all: into
    a new file beside it, renamed over it, so that a reader never sees
    half of it and a link planted at PATH is replaced, never followed.
    MODE as the caller's umask trims it. A write that fails (a full disk)
    is a NoVerdict naming OPTION and PATH. /dev/null takes nothing."""
    if path == Path(os.devnull):
        return
    if isinstance(data, str):
        data = data.encode()
    directory = Path(os.path.abspath(path)).parent
    name = None
    try:
        handle, name = tempfile.mkstemp(dir=directory, prefix=f".{path.name}.", suffix=".new")
        with os.fdopen(handle, "wb") as out:
            umask = os.umask(0)
            os.umask(umask)
            os.fchmod(out.fileno(), mode & ~umask)
            out.write(data)
        os.rename(name, path)
    except OSError as error:
        if name is not None:
            with contextlib.suppress(OSError):
                os.unlink(name)
        raise NoVerdict(f"{option} {shown(path)}: could not write it: {error.strerror or error}") from None


def unwritable_directory(option: str, path: Path | None) -> str | None:
    """As unwritable_file, for a directory that OPTION writes files into."""
    if path is None:
        return None
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        why = _writable_place(path)
        return f"{option} {path}: {why}" if why else None
    except OSError as error:
        return f"{option} {reason(error)}"
    if not stat.S_ISDIR(mode):
        return f"{option} {path} is not a directory"
    if not os.access(path, os.W_OK | os.X_OK):
        return f"{option} {path}: Permission denied, for {user()}"
    why = _no_room(path)
    return f"{option} {path}: {why}" if why else None


def unreadable_input(path: Path, what: str, most: int) -> str | None:
    """Why PATH is not to be read as WHAT, found before it is read: not a
    regular file (a named pipe would wait for a writer, a device would
    never end), or over MOST bytes, more than any WHAT holds. None when it
    is fit (or missing, which the caller says in its own words)."""
    try:
        found = path.stat()
    except OSError:
        return None
    if stat.S_ISDIR(found.st_mode):
        return None
    if not stat.S_ISREG(found.st_mode):
        return f"{path} is not a regular file"
    if found.st_size > most:
        return f"{path} is {found.st_size} bytes, more than any {what} ({most} at most)"
    return None
