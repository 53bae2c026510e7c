"""The one runner of children (kernel/process/ending.py), on tiny children
that need no root: a stop ends the children running and lets none start
after it; `run`'s time-out ends the child's whole group, so that a
grandchild holding the child's output neither outlives it nor keeps
`run` from returning; and the rest of a child's life, on which the boots,
the runtimes' runs and the lab rely: a wait on a pidfd that leaves the
child unreaped, a group ended in each of its three ways, what came back
to a subreaper reaped, and a cgroup whose kill file fails killed all the
same."""
from __future__ import annotations

import contextlib
import ctypes
import os
import signal
import tempfile
import subprocess
import threading
import time
import unittest
from pathlib import Path

from kernel.process import ending

# The longest any child here lives when nothing ends it: long past a
# test's bounds, so that only an ending seen to work passes.
LONG = "600"
# How long a test waits for what should happen at once.
BOUND = 30


def running(pid: int) -> bool:
    """Whether PID is a live process (a zombie, ended and not yet reaped
    by whoever it was handed to, is not)."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state not in ("Z", "X")


def kill(pid: int) -> None:
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


class StopTest(unittest.TestCase):
    def setUp(self) -> None:
        self.children = ending.Children()
        self.addCleanup(self.children.stop_all, 1)

    def test_a_stop_ends_the_children_running(self):
        """SIGTERM to each group; one that traps it is killed after the grace."""
        plain = self.children.start(["sleep", LONG])
        trapping = self.children.start(["sh", "-c", f"trap '' TERM; echo trapped; sleep {LONG} & wait; wait"],
                                       stdout=subprocess.PIPE, text=True)
        assert trapping.stdout is not None
        self.addCleanup(trapping.stdout.close)
        self.assertEqual(trapping.stdout.readline(), "trapped\n")  # its trap set before the stop
        self.children.stop_all(grace=0.2)
        self.assertEqual((plain.returncode, trapping.returncode), (-signal.SIGTERM, -signal.SIGKILL))

    def test_no_child_starts_after_a_stop_began(self):
        self.children.stop_all()
        for name, starts in (("start", lambda: ending.start(["sleep", LONG], children=self.children)),
                             ("run", lambda: ending.run(["sleep", LONG], 1, children=self.children))):
            with self.subTest(name), self.assertRaises(ending.Stopping):
                starts()  # one that started anyway is the clean-up's stop's to end


class TimeOutTest(unittest.TestCase):
    def test_a_grandchild_holding_the_output_is_ended(self):
        """The child times out while its child, which holds its standard
        output, sleeps on: both are ended, and `run` returns the time-out
        (not waiting on the grandchild's end for the output's)."""
        scratch = Path(self.enterContext(tempfile.TemporaryDirectory()))
        pid_file = scratch / "grandchild"
        script = f"sleep {LONG} & echo $! > {pid_file}.new && mv {pid_file}.new {pid_file}; echo started; wait"
        got: list = []
        runner = threading.Thread(target=lambda: got.append(
            ending.run(["sh", "-c", script], 1, grace=1, children=ending.Children())), daemon=True)
        runner.start()
        runner.join(BOUND)
        grandchild = int(pid_file.read_text()) if pid_file.exists() else None
        if grandchild is not None:
            self.addCleanup(kill, grandchild)
        self.assertFalse(runner.is_alive(), "run did not return while the grandchild held its output")
        self.assertEqual(got, [(None, "started\n", "")])
        assert grandchild is not None
        self.assertFalse(running(grandchild), "the grandchild outlived the time-out")


def zombie(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return False


def wait_for(path: Path) -> str:
    """What a child wrote to PATH (written whole, by a rename), once it has."""
    for _ in range(BOUND * 100):
        if path.exists():
            return path.read_text()
        time.sleep(0.01)
    raise AssertionError(f"{path.name} was never written")


class Scratch(unittest.TestCase):
    def setUp(self) -> None:
        self.scratch = Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.children = ending.Children()
        self.addCleanup(self.children.stop_all, 0)

    def start(self, script: str) -> subprocess.Popen:
        return self.children.start(["sh", "-c", script], stderr=subprocess.DEVNULL)

    def grandchild(self, name: str) -> int:
        pid = int(wait_for(self.scratch / name))
        self.addCleanup(kill, pid)
        return pid


# A grandchild, in the child's group, that says in TERMED whether a
# SIGTERM reached it, and its pid in PID once its trap is set.
TELLING = ("sh -c 'trap \"echo > {termed}; exit\" TERM; echo $$ > {pid}.new; mv {pid}.new {pid};"
           " while :; do sleep 0.05; done' &")


class EndGroupTest(Scratch):
    def test_each_way_of_ending_a_group(self):
        """FIRST says who gets SIGTERM; whatever it is, the grandchild is gone
        after, and a child that traps SIGTERM is killed after the grace."""
        cases = (  # first, whether the child traps TERM, its status, whether the grandchild saw TERM
            ("group", False, -signal.SIGTERM, True),
            ("group", True, -signal.SIGKILL, True),
            ("leader", False, -signal.SIGTERM, False),
            (None, True, -signal.SIGKILL, False),
        )
        for number, (first, traps, status, termed) in enumerate(cases):
            with self.subTest(first=first, traps=traps):
                told, pid = self.scratch / f"termed{number}", self.scratch / f"pid{number}"
                child = self.start(f"{'trap : TERM;' if traps else ''} {TELLING.format(termed=told, pid=pid)}"
                                   f" while :; do sleep 0.05; done")
                grandchild = self.grandchild(pid.name)
                started = time.monotonic()
                ending.end_group(child, grace=0.5, first=first)
                self.assertEqual(child.returncode, status)
                self.assertLess(time.monotonic() - started, BOUND / 2)
                self.assertEqual(told.exists(), termed)
                for _ in range(BOUND * 100):  # not this process's child: init reaps it
                    if not running(grandchild):
                        break
                    time.sleep(0.01)
                self.assertFalse(running(grandchild), "the grandchild outlived its group's end")

    def test_what_came_back_to_a_subreaper_is_reaped(self):
        """An orphan of the child's group is this process's child here; ending
        the group reaps it, so that no zombie of it is left behind."""
        with ending.subreaper():
            child = self.start(f"(sleep {LONG} & echo $! > {self.scratch}/orphan.new;"
                               f" mv {self.scratch}/orphan.new {self.scratch}/orphan); exec sleep {LONG}")
            orphan = self.grandchild("orphan")
            ending.end_group(child, first=None)
        self.assertEqual(child.returncode, -signal.SIGKILL)
        self.assertFalse(zombie(orphan), "the orphan was left a zombie")
        self.assertFalse(Path(f"/proc/{orphan}").exists())

    def test_subreaper_as_it_was_after(self):
        def state() -> int:
            was = ctypes.c_int(-1)
            ctypes.CDLL(None).prctl(37, ctypes.byref(was), 0, 0, 0)
            return was.value

        before = state()
        with ending.subreaper():
            self.assertEqual(state(), 1)
        self.assertEqual(state(), before)


class WaitTest(Scratch):
    def test_the_wait_leaves_the_child_unreaped(self):
        """Its end is seen at once, and its pid still names it (a zombie)."""
        child = self.start(f"exec sleep {LONG}")
        self.assertFalse(ending.wait_exit(child.pid, 0.2))
        held = ending.Pidfd(child.pid)
        self.addCleanup(held.close)
        self.assertFalse(held.ended())
        os.kill(child.pid, signal.SIGKILL)
        started = time.monotonic()
        self.assertTrue(ending.wait_exit(child.pid, BOUND))
        self.assertLess(time.monotonic() - started, BOUND / 2)
        self.assertTrue(held.ended())
        self.assertTrue(zombie(child.pid))
        self.assertEqual(child.wait(), -signal.SIGKILL)


class CgroupTest(Scratch):
    def test_without_its_kill_file_each_process_is_killed(self):
        """A cgroup whose cgroup.kill cannot be written (a kernel before 5.14;
        here a directory stands in for it): each of its processes is sent
        SIGKILL, and what would not leave it is named."""
        group = self.scratch / "group"
        (group / "cgroup.kill").mkdir(parents=True)
        child = self.start("trap : TERM; while :; do sleep 0.05; done")
        (group / "cgroup.procs").write_text(f"{child.pid}\n")
        (group / "cgroup.events").write_text("populated 1\n")
        self.assertEqual(ending.kill_cgroup(group, wait=0.2), [child.pid])
        self.assertEqual(child.wait(BOUND), -signal.SIGKILL)
        (group / "cgroup.events").write_text("populated 0\n")
        self.assertEqual(ending.kill_cgroup(group, wait=0.2), [])


if __name__ == "__main__":
    unittest.main()
