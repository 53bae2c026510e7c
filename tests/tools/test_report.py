"""The guest's report, read back (kernel/judge/report.py)."""
from __future__ import annotations

import unittest

from . import fixture
from kernel.judge import report


class Parse(unittest.TestCase):
    def test_a_passing_run(self) -> None:
        got = report.parse(fixture("report-pass.txt"))
        self.assertEqual(got.kernel, "6.1.0-59-cloud-amd64 x86_64")
        self.assertTrue(got.done)
        self.assertEqual(list(got.cases)[:3], ["normal", "wrong-count", "untraced-id"])
        self.assertEqual(len(got.cases), 11)
        normal = got.cases["normal"]
        self.assertEqual(normal.argv, "/bin/trace-survival-check")
        self.assertEqual(normal.out, ["execing /bin/trace-survival-check 89", "after exec, pid is 89"])
        self.assertEqual((normal.err, normal.end, normal.skipped), ([], "status 0", None))
        untraced = got.cases["untraced-id"]
        self.assertEqual((untraced.argv, untraced.err, untraced.end),
                         ("/bin/trace-survival-check 1", ["Ptrace after exec: No such process"], "status 1"))
        self.assertEqual(got.cases["wrong-count"].argv, "/bin/trace-survival-check a b")

    def test_a_report_cut_off_keeps_what_came_whole(self) -> None:
        got = report.parse(fixture("report-truncated.txt"))
        self.assertFalse(got.done)
        self.assertEqual(got.kernel, "6.1.0-59-cloud-arm64 aarch64")
        normal = got.cases["normal"]
        # The half line is not the case's: the guest ended while writing it.
        self.assertEqual(normal.out, ["execing /bin/trace-survival-check 89"])
        self.assertIsNone(normal.end)

    def test_odd_lines(self) -> None:
        got = report.parse(fixture("report-odd.txt"))
        self.assertFalse(got.done, "no done line: not every case ran")
        self.assertEqual(got.modules, ["virtio_console"])
        self.assertEqual(got.module_errors, ["9pnet_virtio No such device"])
        normal = got.cases["normal"]
        # An empty line is a line; a line of no known tag, a line before any
        # case and the lines after a case's end are nobody's.
        self.assertEqual(normal.out, ["", "execing /bin/trace-survival-check 89"])
        self.assertEqual(normal.err, ["out of order"])
        self.assertEqual(normal.end, "status 0")
        ends = {name: (case.end, case.skipped) for name, case in got.cases.items()}
        self.assertEqual(ends, {
            "normal": ("status 0", None),
            "wrong-count": ("signal 9", None),
            "untraced-id": ("init-error Cannot allocate memory", None),
            "yama-0-root": ("skip no Yama in this kernel", "no Yama in this kernel"),
            "yama-0-user": ("wait-status 4991", None),
        })

    def test_nothing(self) -> None:
        for text in ("", "kernel 6.1.0-59-cloud-amd64 x86_64"):
            with self.subTest(text=text):
                got = report.parse(text)
                self.assertEqual((got.kernel, got.cases, got.done), (None, {}, False))
