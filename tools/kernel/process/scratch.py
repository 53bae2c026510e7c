"""The tools' scratch directories in TMPDIR, named with the tool and its
process id: a run removes its own on every way out but SIGKILL, and the
next run of the tool removes those whose process is gone."""
from __future__ import annotations

import os
import re
import shutil
import tempfile
from pathlib import Path


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def sweep(tool: str) -> None:
    """Removes what killed runs of `tool` left: their process is gone."""
    pattern = re.compile(rf"{re.escape(tool)}\.([0-9]+)\.[^/]+")
    try:
        entries = list(Path(tempfile.gettempdir()).iterdir())
    except OSError:
        return
    for entry in entries:
        found = pattern.fullmatch(entry.name)
        try:
            mine = entry.lstat().st_uid == os.geteuid() and entry.is_dir()
        except OSError:
            continue
        if found and mine and int(found[1]) != os.getpid() and not _alive(int(found[1])):
            shutil.rmtree(entry, ignore_errors=True)


def make(tool: str) -> Path:
    """A new scratch directory of this run, once the dead runs' are gone."""
    sweep(tool)
    return Path(tempfile.mkdtemp(prefix=f"{tool}.{os.getpid()}."))
