"""The shape every tool's command line shares: --help prints the usage and
the manual page's name and exits 0; a usage error prints one line, then
the usage, and exits 2."""
from __future__ import annotations

import argparse
import os
import re
import stat
import sys
from pathlib import Path

from .errors import reason, user

USAGE_ERROR = 2
# The most that a number option takes: more seconds than eleven days, or
# more things at once than a machine has threads for, is a slip of the
# keyboard, not a request (and past what the clock and the threads can do).
MOST_SECONDS = 999_999
MOST_AT_ONCE = 1024
# The largest LAVA job a tool reads: the matrix's are a few KiB.
MOST_JOB_BYTES = 4 << 20


class UsageError(Exception):
    """A command line the tool does not take: the reason is the message."""


def manual(tool: str) -> str:
    """Where --help sends the reader for the whole reference."""
    return f"see man -l man/{tool}.1"


def plain_message(message: str) -> str:
    """argparse's wording, in the words every tool uses."""
    unknown = re.match(r"unrecognized arguments: (\S+)", message)
    if unknown:
        word = unknown[1]
        return f"unknown option {word}" if word.startswith("-") else f"unexpected argument {word}"
    choice = re.match(r"argument (\S+?)(?:/\S+)?: invalid choice: '([^']*)' \(choose from (.*)\)", message)
    if choice:
        valid = ", ".join(name.strip("'") for name in choice[3].split(", "))
        return f"unknown {choice[1]} {choice[2]} (valid: {valid})"
    return message.removeprefix("argument ")


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors are UsageError, with no abbreviated
    options and the manual page named at the end of --help."""

    def __init__(self, tool: str, **options) -> None:
        epilog = options.pop("epilog", "")
        options.setdefault("allow_abbrev", False)
        super().__init__(epilog=(epilog + "\n\n" if epilog else "") + manual(tool), **options)
        self.tool = tool

    def error(self, message: str):
        raise UsageError(plain_message(message))

    def refuse(self, error: UsageError) -> int:
        """The one line and the usage, on standard error."""
        sys.stderr.write(f"{self.tool}: {error}\n{self.format_usage()}")
        return USAGE_ERROR


def repeatable_choice(parser: argparse.ArgumentParser, values: list[str] | None, option: str, valid: list[str]) -> list[str]:
    """The names given to a repeatable option, each one of `valid`."""
    for value in values or []:
        if value not in valid:
            parser.error(f"unknown {option} {value} (valid: {', '.join(valid)})")
    return list(dict.fromkeys(values or []))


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


def unwritable_file(option: str, path: Path | None) -> str | None:
    """Why PATH cannot take the output that OPTION writes, found before
    the run: a directory, a device or a pipe (a file written at the end
    of a run must be a file), a place the user may not write, a full or
    read-only file system. None when it can (or when no PATH is given)."""
    if path is None or path == Path(os.devnull):
        return None
    try:
        mode = path.stat().st_mode
    except FileNotFoundError:
        why = _writable_place(path)
        return f"{option} {path}: {why}" if why else None
    except OSError as error:
        return f"{option} {reason(error)}"
    if stat.S_ISDIR(mode):
        return f"{option} {path} is a directory"
    if not stat.S_ISREG(mode):
        return f"{option} {path} is not a regular file"
    if not os.access(path, os.W_OK):
        return f"{option} {path}: Permission denied, for {user()}"
    why = _no_room(path.parent)
    return f"{option} {path}: {why}" if why else None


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
