"""The one runner of children (kernel/process/ending.py), on tiny children
that need no root: a stop ends the children running and lets none start
after it; `run`'s time-out ends the child's whole group, so that a
grandchild holding the child's output neither outlives it nor keeps
`run` from returning."""
from __future__ import annotations

import contextlib
import os
import signal
import tempfile
import subprocess
import threading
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


if __name__ == "__main__":
    unittest.main()
