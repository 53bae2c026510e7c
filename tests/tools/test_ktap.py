"""The KTAP writer (kernel/judge/ktap.py)."""
from __future__ import annotations

import io
import unittest

from . import fixture
from kernel.judge import ktap


class Writer(unittest.TestCase):
    def test_version_plan_diagnostics_and_results(self) -> None:
        out = io.StringIO()
        writer = ktap.Writer(4, out)
        writer.start()
        writer.diagnostic("[normal] /bin/trace-survival-check")
        writer.diagnostic("")
        writer.result(True, "normal")
        writer.result(False, "wrong-count", "ended with status 0")
        writer.result(True, "yama-0-root", "SKIP no Yama in this kernel")
        # "#" in a name would start a directive.
        writer.result(False, "case #4", "ERROR did not run")
        self.assertEqual(out.getvalue(), fixture("writer.ktap"))
