"""Files checked against their recorded SHA256 once, then trusted while
they stay as they were: a directory of the cache (an unpacked kernel, a
private root) records each file's hash in its manifest when it is made;
each file that then hashes as recorded is stamped with what the file
system says of it (size, modification and change times, inode), and a
later run hashes only the files whose stamp no longer matches. Writing a
file changes its modification and change times, and no program can set
the change time back, so a file that still matches its stamp holds what
was hashed.

    DIRECTORY/verified.json   {NAME: [SHA256, size, mtime_ns, ctime_ns, inode]}
"""
from __future__ import annotations

import hashlib
import json
import os
import stat
import tempfile
from pathlib import Path

STAMP = "verified.json"


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def _stamp_of(digest: str, found: os.stat_result) -> list:
    return [digest, found.st_size, found.st_mtime_ns, found.st_ctime_ns, found.st_ino]


def _read(path: Path) -> dict:
    try:
        stamps = json.loads(path.read_text())
    except (OSError, ValueError, RecursionError):
        return {}
    return stamps if isinstance(stamps, dict) else {}


def _write(path: Path, stamps: dict) -> None:
    """Best effort: a cache this user may not write is checked in full
    each time, as before any stamp."""
    try:
        handle, name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".tmp")
    except OSError:
        return
    try:
        with os.fdopen(handle, "w") as stream:
            json.dump(stamps, stream, indent=0)
        os.rename(name, path)
    except OSError:
        try:
            os.unlink(name)
        except OSError:
            pass


def intact(directory: Path, files: dict[str, tuple[int, str]]) -> bool:
    """Whether every file of FILES (NAME: (size, SHA256), names relative to
    DIRECTORY) is a regular file of that size and hash: hashed unless its
    stamp says it is the file hashed before. The files hashed now are
    stamped for the next run."""
    stamp_file = directory / STAMP
    stamps = _read(stamp_file)
    changed = False
    for name, (size, digest) in files.items():
        try:
            found = (directory / name).lstat()
        except OSError:
            return False
        if not stat.S_ISREG(found.st_mode) or found.st_size != size:
            return False
        if stamps.get(name) == _stamp_of(digest, found):
            continue
        try:
            if sha256_of(directory / name) != digest:
                return False
            after = (directory / name).lstat()
        except OSError:
            return False
        if _stamp_of(digest, after) == _stamp_of(digest, found):
            stamps[name] = _stamp_of(digest, found)
            changed = True
    if changed:
        _write(stamp_file, stamps)
    return True
