"""Known outcomes (kernel/matrix/output.py, kernel/matrix/runtime_cells.py): a
runtime's declared failure is a verdict of its own, "known", shown as
what happened, counted apart, an XFAIL in KTAP and no failure of the run; a
known failure that passed is news, and fails."""
from __future__ import annotations

import shutil
import subprocess
import unittest

from . import fixture, ktap_readers
from kernel.matrix import cell as matrix_cell, output as matrix_output, reporting, runtime_cells
from kernel.judge import result
from kernel.runtimes import runtime
from kernel.guests import all_builds, all_guests

X86 = next(g for g in all_guests() if g.name == "x86_64")
KTAP = ["KTAP version 1", "1..1", "not ok 1 normal"]


def runtime_cell(name: str, build: str, outcome: str | None, package_version: str = "1.0-1", seconds: float = 1.0) -> matrix_cell.Cell:
    """A runtime cell as check-runtime's result with OUTCOME makes it (None:
    the runtime cannot run here)."""
    cell = matrix_cell.Cell(runtime_cells.RELEASE, name, all_builds()[build], X86, package_version, seconds=seconds)
    if outcome is None:
        cell.verdict, cell.reason = matrix_cell.NOT_JUDGED, "no KVM here (/dev/kvm missing or not usable)"
        return cell
    declaration = next(r for r in runtime_cells.RUNTIMES if r.name == name)
    verdict = result.PASS if outcome == runtime.PASS else result.FAIL
    normal = (result.CaseOutcome("normal", result.OK) if outcome == runtime.PASS
              else result.CaseOutcome("normal", result.NOT_OK, "ended with status 1", "/p", [], ["Ptrace: x"], "status 1"))
    judged = runtime.RuntimeJudgement(verdict, outcome=outcome, cases=[normal, result.CaseOutcome("wrong-count", result.OK)])
    runtime_cells.take_result(cell, declaration, judged, result.STATUS[verdict])
    cell.subtests = [] if outcome == runtime.PASS else KTAP
    return cell


def cells() -> list[matrix_cell.Cell]:
    return [
        runtime_cell("gvisor-ptrace", "amd64", runtime.PASS, "0.0~20221219.0-2+b3", 2.1),
        runtime_cell("gvisor-kvm", "amd64", None, seconds=0.0),
        runtime_cell("proot", "amd64", runtime.HANG, "5.1.0-1.3", 11.3),
        runtime_cell("bubblewrap", "amd64", runtime.HANG, "0.12.0-1~deb12u1", 10.5),
        runtime_cell("strace", "amd64", runtime.PASS, "6.1-0.1", 1.5),
        runtime_cell("qemu-user-arm64", "arm64", runtime.NO_PTRACE, "1:7.2+dfsg-7+deb12u18+b3", 1.6),
        runtime_cell("qemu-user-armhf", "armhf", runtime.NO_PTRACE, "1:7.2+dfsg-7+deb12u18+b3", 1.4),
    ]


class Verdicts(unittest.TestCase):
    def test_what_each_cell_shows(self) -> None:
        shown = [(c.version, c.verdict, matrix_output.label(c)) for c in cells()]
        self.assertEqual(shown, [
            ("gvisor-ptrace", "pass", "pass"),
            ("gvisor-kvm", "not judged", "not judged"),
            ("proot", "known", "known: hang"),
            ("bubblewrap", "fail", "fail: hang"),
            ("strace", "fail", "news: pass"),
            ("qemu-user-arm64", "known", "known: no ptrace"),
            ("qemu-user-armhf", "known", "known: no ptrace"),
        ])

    def test_known_is_no_failure_of_the_run(self) -> None:
        run = cells()
        known = [c for c in run if c.verdict in (matrix_cell.PASS, matrix_cell.KNOWN, matrix_cell.NOT_JUDGED)]
        rows = (
            ("known and passed", known, 0),
            ("known only", [c for c in known if c.verdict == matrix_cell.KNOWN], 0),
            ("a known failure that passed", known + [c for c in run if c.version == "strace"], 1),
            ("another failure than known", known + [c for c in run if c.version == "bubblewrap"], 1),
        )
        for name, chosen, status in rows:
            with self.subTest(name):
                self.assertEqual(reporting.exit_status(chosen), (status, ""))

    def test_text(self) -> None:
        run = cells()
        printed = ([matrix_output.cell_line(c) for c in run] + [""] + matrix_output.table(run) + [""]
                   + matrix_output.reasons(run) + [matrix_output.summary(run, 12.0)])
        self.assertEqual("\n".join(printed) + "\n", fixture("known.txt"))
        self.assertEqual([line for line in printed if len(line) > matrix_output.WIDTH and line.startswith("|")], [])

    def test_ktap_as_tap_reads_it(self) -> None:
        document = "\n".join(matrix_output.ktap(cells(), 12.0)) + "\n"
        self.assertEqual(document, fixture("known.ktap"))
        if shutil.which("perl") is None or subprocess.run(["perl", "-MTAP::Parser", "-e", ""]).returncode != 0:
            self.skipTest("no perl with TAP::Parser here")
        counted = subprocess.run(["perl", "-e", TAP_COUNTS], input=document, capture_output=True, text=True, check=True).stdout
        # Known failures are XFAIL tests, ok to both readers: expected
        # failures, which leave the run passing; the news and the other
        # failure fail it.
        self.assertEqual(counted, "tests 7 passed 5 failed 2 todo 0 todo_passed 0 skipped 1 errors 0\n")
        self.assertIsNone(ktap_readers.agree(document, reporting.exit_status(cells())[0]))


TAP_COUNTS = r"""
use TAP::Parser;
my $p = TAP::Parser->new({ tap => do { local $/; <STDIN> } });
while (defined(my $r = $p->next)) {}
printf "tests %d passed %d failed %d todo %d todo_passed %d skipped %d errors %d\n", $p->tests_run,
    scalar $p->passed, scalar $p->failed, scalar $p->todo, scalar $p->todo_passed, scalar $p->skipped, scalar $p->parse_errors;
"""


if __name__ == "__main__":
    unittest.main()
