"""Every process a runtime starts, kept and ended: each run in a cgroup of
its own (cgroup v2), which no setsid, double fork or daemon leaves, killed
at once through cgroup.kill whatever the runtime does with SIGTERM (proot
ignores it); and this process a child subreaper, so that the helpers a
runtime orphans (runsc's, bubblewrap's) come back to it to be reaped
instead of lingering as zombies under an init that may never reap them.
Without a writable cgroup v2 the runs are told apart by time instead: one
at a time, and whatever descends from this process after a run is what
that run left."""
from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import time
from pathlib import Path

PR_SET_CHILD_SUBREAPER = 36
# How long a runtime's helpers may take to end on their own once the
# runtime's own process has ended (bubblewrap's pid 1 follows its child).
GRACE = 1.0
KILL_WAIT = 10.0


def become_subreaper() -> bool:
    libc = ctypes.CDLL(None, use_errno=True)
    return libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0


def cgroup2_root() -> Path | None:
    """This process's own cgroup in the v2 hierarchy, when one is mounted
    and a child cgroup can be made in it."""
    mount = None
    try:
        for line in Path("/proc/self/mountinfo").read_text().splitlines():
            fields = line.split(" - ", 1)
            if len(fields) == 2 and fields[1].split(" ", 1)[0] == "cgroup2":
                mount = Path(fields[0].split(" ")[4])
                break
        own = next((line[3:] for line in Path("/proc/self/cgroup").read_text().splitlines() if line.startswith("0::")), None)
    except OSError:
        return None
    if mount is None or own is None:
        return None
    root = mount / own.lstrip("/")
    return root if os.access(root, os.W_OK) and (root / "cgroup.procs").exists() else None


def _names(pids: list[int]) -> list[str]:
    names = []
    for pid in pids:
        try:
            names.append(f"{Path(f'/proc/{pid}/comm').read_text().strip()} ({pid})")
        except OSError:
            names.append(str(pid))
    return names


class Cgroup:
    """One run's cgroup: the child joins it before its exec (`join`, run
    in the child), and `end` reports what was still alive once the
    runtime's process had ended, then kills it all; `remove` removes the
    group once no run's own process is still to be waited for."""

    def __init__(self, parent: Path, name: str) -> None:
        self.path = parent / name
        self.path.mkdir()

    def join(self) -> None:
        (self.path / "cgroup.procs").write_text("0")

    def _groups(self) -> list[Path]:
        """This cgroup and any the runtime made inside it, deepest first."""
        found = [self.path, *(p.parent for p in self.path.rglob("cgroup.procs") if p.parent != self.path)]
        return sorted(found, key=lambda p: len(p.parts), reverse=True)

    def _pids(self) -> list[int]:
        pids = []
        for group in self._groups():
            with contextlib.suppress(OSError, ValueError):
                pids += [int(pid) for pid in (group / "cgroup.procs").read_text().split()]
        return pids

    def populated(self) -> bool:
        try:
            return "populated 1" in (self.path / "cgroup.events").read_text()
        except OSError:
            return False

    def _wait_empty(self, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while self.populated():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def end(self, grace: float = GRACE) -> list[str]:
        """What was left alive after the grace, named; everything killed."""
        left = [] if self._wait_empty(grace) else _names(self._pids())
        self.kill()
        return left

    def kill(self) -> None:
        with contextlib.suppress(OSError):
            (self.path / "cgroup.kill").write_text("1")
        if not self._wait_empty(KILL_WAIT):
            for pid in self._pids():
                with contextlib.suppress(OSError):
                    os.kill(pid, signal.SIGKILL)
            self._wait_empty(KILL_WAIT)

    def remove(self) -> None:
        """Removes the emptied group. The kernel refuses while the group's
        last processes are still to be reaped: their parents, this process
        among them, reap them meanwhile."""
        deadline = time.monotonic() + KILL_WAIT
        for group in self._groups():
            while group.exists():
                try:
                    group.rmdir()
                except OSError:
                    if time.monotonic() > deadline:
                        break
                    reap_orphans()
                    time.sleep(0.01)


def descendants() -> list[int]:
    """Every process below this one, alive or a zombie."""
    children: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, todo = [], [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def end_descendants(grace: float = GRACE) -> list[str]:
    """Without a cgroup: what is still alive below this process after the
    grace, named; then killed again and again until nothing is."""
    deadline = time.monotonic() + grace
    while descendants() and time.monotonic() < deadline:
        reap_orphans()
        time.sleep(0.01)
    left = _names(descendants())
    deadline = time.monotonic() + KILL_WAIT
    while (alive := descendants()) and time.monotonic() < deadline:
        for pid in alive:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        reap_orphans()
        time.sleep(0.01)
    return left


def reap_orphans() -> int:
    """Reaps every child that has ended; the number reaped. Called once
    no run's own process is still to be waited for."""
    reaped = 0
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return reaped
        if pid == 0:
            return reaped
        reaped += 1
