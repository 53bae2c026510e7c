"""Every process a runtime starts, kept and ended: each run in a cgroup of
its own (cgroup v2), which no setsid, double fork or daemon leaves, killed
at once through cgroup.kill whatever the runtime does with SIGTERM (proot
ignores it); and this process a child subreaper, so that the helpers a
runtime orphans (runsc's, bubblewrap's) come back to it to be reaped
instead of lingering as zombies under an init that may never reap them.
Without a writable cgroup v2 the runs are told apart by time instead: one
at a time, and whatever descends from this process after a run is what
that run left.

A runtime run as root can leave its cgroup (a write to another group's
cgroup.procs); it cannot leave this process's tree, since a subreaper
gets every orphan below it. So the tree is watched too (Tree): each
process seen below a run is held by a pidfd (no reused pid is ever
killed), ended with the run's cgroup, and named when it outlived its run.
What a run killed outright (SIGKILL) leaves, its cgroups and the processes
it had seen, the next run of any tool ends (sweep)."""
from __future__ import annotations

import contextlib
import dataclasses
import os
import re
import signal
import time
from pathlib import Path

from . import ending

# How long a runtime's helpers may take to end on their own once the
# runtime's own process has ended (bubblewrap's pid 1 follows its child).
GRACE = 1.0
KILL_WAIT = ending.KILL_WAIT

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

    def populated(self) -> bool:
        return self.path.is_dir() and not ending.cgroup_empty(self.path)

    def _wait_empty(self, seconds: float) -> bool:
        deadline = time.monotonic() + seconds
        while self.populated():
            if time.monotonic() > deadline:
                return False
            time.sleep(0.01)
        return True

    def end(self, grace: float = GRACE) -> list[str]:
        """What was left alive after the grace, named; everything killed."""
        left = [] if self._wait_empty(grace) else _names(ending.cgroup_pids(self.path))
        self.kill()
        return left

    def kill(self) -> None:
        ending.kill_cgroup(self.path, KILL_WAIT)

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
                    ending.reap()
                    time.sleep(0.01)


def descendants(spared: frozenset[int] = frozenset()) -> list[int]:
    """Every process below this one, alive or a zombie, but SPARED and
    what is below them (a daemon that the run started for its runtime)."""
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
            if child in spared:
                continue
            found.append(child)
            todo.append(child)
    return found


def end_descendants(grace: float = GRACE, spared: frozenset[int] = frozenset()) -> list[str]:
    """Without a cgroup: what is still alive below this process after the
    grace, named; then killed again and again until nothing is. SPARED
    as for descendants."""
    deadline = time.monotonic() + grace
    while descendants(spared) and time.monotonic() < deadline:
        ending.reap()
        time.sleep(0.01)
    left = _names(descendants(spared))
    deadline = time.monotonic() + KILL_WAIT
    while (alive := descendants(spared)) and time.monotonic() < deadline:
        for pid in alive:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        ending.reap()
        time.sleep(0.01)
    return left


# The tree.

SEEN_FILE = "processes"  # in the run's work directory: "PID STARTTIME" a line
# The most processes held by a pidfd, within the descriptors a process
# has; past them a run's cgroup holds what it starts, and what is left
# below this process once every run has ended is killed all the same.
MOST_HELD = 512


def _stat(pid: int | str) -> list[str] | None:
    """/proc/PID/stat's fields after the command's name (state first)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].decode().split()
    except (OSError, IndexError):
        return None


def _processes() -> dict[int, tuple[int, str]]:
    """Every live process: its parent and its start time; no zombie."""
    found = {}
    for entry in os.scandir("/proc"):
        if entry.name.isdigit() and (fields := _stat(entry.name)) and fields[0] != "Z":
            found[int(entry.name)] = (int(fields[1]), fields[19])
    return found


def _group_of(pid: int) -> str:
    """The cgroup v2 path of PID ("" when gone)."""
    try:
        text = Path(f"/proc/{pid}/cgroup").read_text()
    except OSError:
        return ""
    return next((line[3:] for line in text.splitlines() if line.startswith("0::")), "")


@dataclasses.dataclass
class Seen:
    held: ending.Pidfd
    owner: str | None  # the run it came from, when known

    @property
    def pid(self) -> int:
        return self.held.pid

    def alive(self) -> bool:
        return not self.held.ended()

    def kill(self) -> None:
        self.held.kill()


class Tree:
    """Every process seen below this one, by the run it descends from, each
    held by a pidfd; the list of them kept in RECORD for the sweep of a
    run killed outright."""

    def __init__(self, record: Path | None = None) -> None:
        self.record = record
        self.seen: dict[int, Seen] = {}

    def scan(self, roots: dict[int, str], groups: dict[str, str] | None = None,
             spared: frozenset[int] = frozenset()) -> None:
        """Holds every new process below this one. ROOTS: each run's own
        process, by the run's name; an orphan (a child of this subreaper
        that is no run's own process) is the run's whose cgroup it is in
        (GROUPS: a cgroup's name, by the run's name), else no one's.
        SPARED and what is below them are not held (a daemon that the run
        started for its runtime, which it ends itself)."""
        processes = _processes()
        me = os.getpid()
        new: list[tuple[int, str, str | None]] = []
        for pid, (_, started) in processes.items():
            if pid in self.seen or pid in roots or pid == me or pid in spared:
                continue
            owner, below, at = None, False, pid
            for _ in range(len(processes)):
                parent = processes.get(at, (0, ""))[0]
                if parent in spared:
                    break
                if parent in roots:
                    owner, below = roots[parent], True
                    break
                if parent in self.seen:
                    owner, below = self.seen[parent].owner, True
                    break
                if parent == me:
                    path = _group_of(at).split("/")
                    owner, below = next((name for name, cgroup in (groups or {}).items() if cgroup in path), None), True
                    break
                if parent <= 1:
                    break
                at = parent
            if below:
                new.append((pid, started, owner))
        for pid, started, owner in new:
            self._hold(pid, started, owner)

    def _hold(self, pid: int, started: str, owner: str | None) -> None:
        if len(self.seen) >= MOST_HELD:
            return
        try:
            held = ending.Pidfd(pid)
        except OSError:
            return
        fields = _stat(pid)
        if not fields or fields[19] != started:  # another process took the pid
            held.close()
            return
        self.seen[pid] = Seen(held, owner)
        if self.record is not None:
            with contextlib.suppress(OSError), open(self.record, "a") as record:
                record.write(f"{pid} {started}\n")

    def alive(self, owner: str | None) -> list[Seen]:
        return [seen for seen in self.seen.values() if seen.owner == owner and seen.alive()]

    def end(self, owner: str | None) -> list[str]:
        """OWNER's processes still alive, named; then killed, and waited
        for until they have ended."""
        alive = self.alive(owner)
        left = _names([seen.pid for seen in alive])
        for seen in alive:
            seen.kill()
        deadline = time.monotonic() + KILL_WAIT
        while any(seen.alive() for seen in alive) and time.monotonic() < deadline:
            time.sleep(0.01)
        return left

    def owners(self) -> set[str | None]:
        return {seen.owner for seen in self.seen.values()}

    def kill_all(self) -> None:
        for seen in self.seen.values():
            seen.kill()

    def close(self) -> None:
        for seen in self.seen.values():
            seen.held.close()
        self.seen.clear()


# What runs killed outright left.

RUN_NAME = re.compile(r"check-runtime\.([0-9]+)\.")


def _dead(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return False


def sweep_processes(work: Path) -> None:
    """Kills what the dead run of WORK had seen and recorded, each process
    that still has the same pid and start time."""
    try:
        lines = (work / SEEN_FILE).read_text().splitlines()
    except OSError:
        return
    for line in lines:
        pid, _, started = line.partition(" ")
        fields = _stat(pid) if pid.isdigit() else None
        if fields and fields[19] == started:
            with contextlib.suppress(OSError):
                os.kill(int(pid), signal.SIGKILL)


def sweep_cgroups() -> None:
    """Kills and removes the cgroups of dead check-runtime runs."""
    root = cgroup2_root()
    if root is None:
        return
    with contextlib.suppress(OSError):
        for entry in root.iterdir():
            found = RUN_NAME.match(entry.name)
            if found and entry.is_dir() and _dead(int(found[1])):
                group = Cgroup.__new__(Cgroup)
                group.path = entry
                group.kill()
                group.remove()
