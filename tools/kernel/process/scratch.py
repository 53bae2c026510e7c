"""The tools' scratch directories in TMPDIR, named with the tool and its
process id: a run removes its own on every way out but SIGKILL, and the
next run of any tool removes those whose process is gone, with what else
such a run left (check-runtime's processes and cgroups)."""
from __future__ import annotations

import os
import re
import shutil
import tempfile
from pathlib import Path

# The tools that make scratch directories here.
TOOLS = ("check-kernel", "check-runtime", "kernel-matrix", "lava-local")


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def sweep(tool: str | None = None) -> None:
    """Removes what killed runs of TOOL (of every tool when None) left:
    their process is gone."""
    from . import containment

    names = "|".join(re.escape(name) for name in ((tool,) if tool else TOOLS))
    pattern = re.compile(rf"({names})\.([0-9]+)\.[^/]+")
    try:
        entries = list(Path(tempfile.gettempdir()).iterdir())
    except OSError:
        entries = []
    for entry in entries:
        found = pattern.fullmatch(entry.name)
        try:
            mine = entry.lstat().st_uid == os.geteuid() and entry.is_dir()
        except OSError:
            continue
        if found and mine and int(found[2]) != os.getpid() and not _alive(int(found[2])):
            if found[1] == "check-runtime":
                containment.sweep_processes(entry)
                unmount_below(entry)  # a container runtime's storage
            shutil.rmtree(entry, ignore_errors=True)
    if tool in (None, "check-runtime"):
        containment.sweep_cgroups()


def unmount_below(directory: Path) -> None:
    """Every mount under DIRECTORY (a container runtime's storage in a
    work directory), deepest first, detached."""
    from . import ending

    try:
        lines = Path("/proc/self/mountinfo").read_text().splitlines()
    except OSError:
        return
    inside = str(directory.resolve()) + "/"
    points = [line.split(" ")[4].replace("\\040", " ") for line in lines]
    for point in sorted({p for p in points if p.startswith(inside)}, key=len, reverse=True):
        ending.run(["umount", "-l", point], 30)


def make(tool: str) -> Path:
    """A new scratch directory of this run, once the dead runs' are gone.
    In TMPDIR, whatever state it is in: Python's tempfile passes over a
    TMPDIR that is full to /tmp, where a full one then goes unsaid."""
    if os.path.isdir(os.environ.get("TMPDIR", "")):
        tempfile.tempdir = os.environ["TMPDIR"]
    sweep()
    return Path(tempfile.mkdtemp(prefix=f"{tool}.{os.getpid()}."))
