"""How many children the tools run at once: counted on the cores this
process may run on, as a taskset or a cpuset leaves them, never on the
machine's count of cores."""
from __future__ import annotations

import os
import subprocess
import sys
import unittest

from . import REPO

REPORT = """
from kernel.lab.lab import default_devices
from kernel.lava.jobs import default_parallel
from kernel.make import tree
from kernel.matrix.running import default_jobs
from kernel.process import capacity
print(capacity.cores(), tree._jobs(), default_jobs(), default_parallel(), default_devices(), capacity.at_once(1 << 60))
"""


class OnTheCoresGiven(unittest.TestCase):
    def test_narrowed(self):
        """Two cores given of however many: the matrix's cells and make's
        jobs and LAVA's jobs at most two, the lab's devices one (half the
        cores); one child whatever the memory."""
        given = sorted(os.sched_getaffinity(0))[:2]
        done = subprocess.run([sys.executable, "-c", REPORT], cwd=REPO / "tools", capture_output=True, text=True,
                              preexec_fn=lambda: os.sched_setaffinity(0, given), timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        cores, make_jobs, cells, lava_jobs, devices, huge = map(int, done.stdout.split())
        self.assertEqual((cores, make_jobs), (len(given), len(given)))
        self.assertTrue(1 <= cells <= len(given), cells)
        self.assertTrue(1 <= lava_jobs <= len(given), lava_jobs)
        self.assertEqual((devices, huge), (1, 1))


if __name__ == "__main__":
    unittest.main()
