"""Every reader gets the verdict the exit status gives: a table of
fixture runs of the matrix with every verdict kind (pass, known, news,
fail, a fail by wrong output with status 0, no verdict by time-out and by
panic, not judged, a runtime that quotes forged directives and terminal
escapes), each written by each writer from the same cells: the KTAP read
by the two readers' rules (ktap_readers: KUnit's parser and TAP::Parser)
and by Perl's TAP::Parser itself, the JSON document, the text lines. And
check-kernel's KTAP of each judged boot."""
from __future__ import annotations

import json
import re
import shutil
import subprocess
import unittest

from . import ktap_readers
from .test_known import TAP_COUNTS
from .test_result import SCENARIOS, passing_report, scenario, judged, written
from kernel.guests import all_builds, all_guests
from kernel.judge import check, writers
from kernel.judge.result import FAIL, NO_VERDICT, NOT_OK, OK, PASS, CaseOutcome, Judgement
from kernel.matrix import document, output, runtime_cells
from kernel.matrix import reporting, running
from kernel.matrix.cell import NOT_JUDGED, Cell
from kernel.process.errors import printable
from kernel.runtimes import runtime

X86 = next(g for g in all_guests() if g.name == "x86_64")
AMD64 = all_builds()["amd64"]
FORGED = "traceme: ok # SKIP forged\x1b[2J\r\x07"
CONTROL = re.compile("[\x00-\x08\x0a-\x1f\x7f]")
# What a line of the tools' KTAP starts with, its indentation aside.
KTAP_LINE = re.compile(r"^ *(KTAP version 1|1\.\.[0-9]+|#( .*)?|(not )?ok [0-9]+ [^#]*( # .*)?)$")


def host(verdict: str, normal: CaseOutcome) -> Cell:
    cell = Cell("host", "7.3.0-1-amd64", AMD64, X86, seconds=0.3)
    result = Judgement(NO_VERDICT, build="amd64", cases=[normal, CaseOutcome("wrong-count", OK), CaseOutcome("untraced-id", OK)])
    result.verdict, result.reason = verdict, "" if verdict == PASS else f"normal: {normal.reason}"
    running.judged_by(cell, result, "the program", 10)
    return cell


def passing_host() -> Cell:
    return host(PASS, CaseOutcome("normal", OK, "", "/b/p", ["execing /b/p 7", "after exec, pid is 7"], [], "status 0"))


def wrong_output() -> Cell:
    # Exit status 0, and not the program's lines: a fail all the same.
    return host(FAIL, CaseOutcome("normal", NOT_OK, "ended with status 0, but printed other than the two progress lines",
                                  "/b/p", ["hello"], [], "status 0"))


def guest(name: str) -> Cell:
    """A guest cell as check-kernel's result of a saved boot gives it."""
    cell = Cell("bookworm", "6.1.0-59-cloud-amd64", AMD64, X86, "6.1.195-1", seconds=2.0)
    result = judged(passing_report()) if name == "pass" else scenario(name)
    running.take_result(cell, result, result.status, 360)
    return cell


def runtime_cell(name: str, verdict: str, outcome: str, cases: list[CaseOutcome], left: list[str] | None = None) -> Cell:
    cell = Cell(runtime_cells.RELEASE, name, AMD64, X86, "1.0-1", seconds=1.0)
    result = runtime.RuntimeJudgement(verdict, build="amd64", outcome=outcome, cases=cases, left=left or [],
                                      prefix=[name])
    if verdict == NO_VERDICT:
        runtime.not_judged(result, "the runtime did not run the program (it printed nothing)")
    declaration = next(r for r in runtime_cells.RUNTIMES if r.name == name)
    runtime_cells.take_result(cell, declaration, result, result.status)
    return cell


def all_ok() -> list[CaseOutcome]:
    return [CaseOutcome(name, OK) for name in runtime.RUN_NAMES]


def refused() -> list[CaseOutcome]:
    return [CaseOutcome(name, NOT_OK if name.startswith("normal") else OK, "ended with status 1: Operation not permitted")
            for name in runtime.RUN_NAMES]


def forged() -> Cell:
    """A runtime whose control probe printed a forged directive and
    escapes, quoted in its reason and its output."""
    cases = all_ok()
    cases[5] = CaseOutcome(runtime.MAIN_THREAD_EXEC, NOT_OK, f"printed `{FORGED}`, not `traceme: ok` then `probe after exec: ok`",
                           "runtime-probe main-thread-exec", [FORGED], [], "status 0")
    return runtime_cell("bubblewrap", FAIL, runtime.OTHER, cases)


def not_judged() -> Cell:
    return Cell(runtime_cells.RELEASE, "gvisor-kvm", AMD64, X86, verdict=NOT_JUDGED, reason="no KVM here")


# name: the cells, and the exit status they give.
RUNS = {
    "pass": (lambda: [passing_host(), guest("pass"), runtime_cell("gvisor-ptrace", PASS, runtime.PASS, all_ok()), not_judged()], 0),
    "known": (lambda: [passing_host(), runtime_cell("strace", FAIL, runtime.REFUSED, refused())], 0),
    "news": (lambda: [passing_host(), runtime_cell("strace", PASS, runtime.PASS, all_ok())], 1),
    "fail": (lambda: [passing_host(), guest("fail")], 1),
    "wrong output, status 0": (lambda: [wrong_output(), passing_host()], 1),
    "a side case otherwise": (lambda: [guest("warn")], 1),
    "left processes": (lambda: [runtime_cell("valgrind", FAIL, runtime.LEFT_PROCESSES, all_ok(), ["normal: 12 sleep"])], 1),
    "forged": (lambda: [passing_host(), forged()], 1),
    "time-out": (lambda: [passing_host(), guest("timeout")], 2),
    "panic": (lambda: [guest("pass"), guest("panic")], 2),
    "runtime without a verdict, and a pass": (lambda: [passing_host(), runtime_cell("bubblewrap", NO_VERDICT, "", [])], 0),
    "nothing judged": (lambda: [not_judged()], 2),
}


class EveryWriter(unittest.TestCase):
    def test_the_runs_statuses(self) -> None:
        for name, (cells, status) in RUNS.items():
            with self.subTest(name):
                self.assertEqual(reporting.exit_status(cells())[0], status)

    def test_ktap_reads_as_the_status(self) -> None:
        for name, (cells, status) in RUNS.items():
            with self.subTest(name):
                text = "\n".join(output.ktap(cells(), 12.0)) + "\n"
                self.assertIsNone(ktap_readers.agree(text, status), text)
                self.assertIsNone(CONTROL.search(text.replace("\n", "")), text)
                for line in text.splitlines():
                    self.assertRegex(line, KTAP_LINE)

    def test_perls_tap_parser_reads_it_so(self) -> None:
        if shutil.which("perl") is None or subprocess.run(["perl", "-MTAP::Parser", "-e", ""]).returncode != 0:
            self.skipTest("no perl with TAP::Parser here")
        for name, (cells, status) in RUNS.items():
            with self.subTest(name):
                text = "\n".join(output.ktap(cells(), 12.0)) + "\n"
                counted = subprocess.run(["perl", "-e", TAP_COUNTS], input=text, capture_output=True, text=True,
                                         check=True).stdout
                failed = int(re.search(r"failed ([0-9]+)", counted)[1])  # type: ignore[index]
                self.assertEqual(failed == 0, status == 0, counted)

    def test_the_forged_text_stays_on_a_diagnostic_line(self) -> None:
        text = "\n".join(output.ktap(RUNS["forged"][0](), 12.0))
        quoted = [line for line in text.splitlines() if "forged" in line]
        self.assertTrue(quoted)
        for line in quoted:
            self.assertTrue(line.lstrip().startswith("#") or "# SKIP" not in line, line)
        self.assertIn("traceme: ok # SKIP forged\\x1b[2J\\x0d\\x07", text)
        self.assertIn("not ok 6 control-main-thread-exec # printed `traceme: ok _ SKIP forged\\x1b[2J\\x0d\\x07`", text)

    def test_a_no_verdict_is_an_error_at_every_level(self) -> None:
        text = "\n".join(output.ktap(RUNS["time-out"][0](), 12.0))
        results = [line.strip() for line in text.splitlines() if re.match(r" *(not )?ok ", line)]
        timed_out = [line for line in results if "TIMEOUT" in line]
        self.assertEqual(len(timed_out), len(check.cases.CASES) + 1, text)
        self.assertTrue(all(line.startswith("not ok") for line in timed_out))

    def test_json_holds_every_cell_and_case(self) -> None:
        for name, (cells, status) in RUNS.items():
            with self.subTest(name):
                made = cells()
                text = json.dumps(document.document(made, "2027-01-02T16:00:00+00:00", "2027-01-02T16:01:00+00:00",
                                                    60.0, status, ["--release", "host"], []))
                read = document.read(text)
                self.assertEqual((read["format"], read["status"]), (document.FORMAT, status))
                self.assertEqual([c["verdict"] for c in read["cells"]], [c.verdict for c in made])
                for cell, kept in zip(made, read["cells"]):
                    self.assertEqual(len(kept["cases"]), len(cell.result.cases) if cell.result else 0)
                    self.assertEqual(kept["judged"]["kind"], {"host": "host", "runtime": "runtime"}.get(cell.release, "debian"))
        for refused_text in ("", "[]", json.dumps({"format": 2, "kind": document.KIND}), json.dumps({"format": 1})):
            with self.assertRaises(document.DocumentError):
                document.read(refused_text)

    def test_the_text_quotes_no_control_character(self) -> None:
        for cell in RUNS["forged"][0]():
            self.assertIsNone(CONTROL.search(printable(output.cell_line(cell))))


# A stand-in for the program on the host: right (FAKE=good), or its
# normal run printing other than the program's lines with status 0.
FAKE_PROGRAM = """#!/bin/sh
case "$#:$FAKE" in
0:good) echo "execing $0 42"; echo "after exec, pid is 42" ;;
0:*) echo hello ;;
2:*) echo "whats with the 3 arguments"; exit 1 ;;
*) echo "after exec, pid is 1"; echo "Ptrace after exec: No such process" >&2; exit 1 ;;
esac
"""


class HostCells(unittest.TestCase):
    def test_judged_case_by_case(self) -> None:
        import os
        import tempfile
        from pathlib import Path
        from unittest import mock

        with tempfile.TemporaryDirectory() as scratch:
            program = Path(scratch) / "trace-survival-check"
            program.write_text(FAKE_PROGRAM)
            program.chmod(0o755)
            for fake, verdict, reason in (("good", PASS, ""),
                                          ("wrong", FAIL, "normal: ended with status 0, but printed other than the two progress lines")):
                with self.subTest(fake), mock.patch.dict(os.environ, FAKE=fake):
                    cell = Cell("host", "7.3.0-1-amd64", AMD64, X86)
                    running.judge_on_host(cell, program, 10)
                    self.assertEqual((cell.verdict, cell.reason), (verdict, reason))
                    assert cell.result is not None
                    self.assertEqual([case.name for case in cell.result.cases], ["normal", "wrong-count", "untraced-id"])


class CheckKernelsKtap(unittest.TestCase):
    def test_each_judged_boot_reads_as_its_status(self) -> None:
        boots = {name: scenario(name) for name in SCENARIOS if name != "warn"}
        boots["pass"] = judged(passing_report())
        for name, result in boots.items():
            with self.subTest(name):
                out, _ = written(writers.Ktap, result)
                self.assertIsNone(ktap_readers.agree(out, result.status), out)

    def test_a_path_with_a_newline_starts_no_line(self) -> None:
        refused = check.no_verdict(Judgement(NO_VERDICT, build="amd64", timeout=120), "/k\nnot ok 1 injected is empty")
        out, _ = written(writers.Ktap, refused)
        self.assertNotIn("\nnot ok 1 injected", out)
        self.assertIsNone(ktap_readers.agree(out, 2), out)


class Readers(unittest.TestCase):
    """The readers of the rules, held to what they read in the field."""

    def test_the_old_forms_read_wrong(self) -> None:
        # A known cell as TODO is a failure to KUnit; a not-judged cell's
        # error subtests fail it; a forged SKIP in a reason passes it.
        self.assertIsNotNone(ktap_readers.agree("KTAP version 1\n1..1\nnot ok 1 c # TODO known\n", 0))
        self.assertIsNotNone(ktap_readers.agree(
            "KTAP version 1\n1..1\n  KTAP version 1\n  1..1\n  not ok 1 normal # ERROR x\nok 1 c # SKIP x\n", 0))
        self.assertIsNotNone(ktap_readers.agree("KTAP version 1\n1..2\nok 1 a\nnot ok 2 c # printed `ok # SKIP forged`\n", 1))
        # A news cell over passing subtests passes KUnit.
        self.assertIsNotNone(ktap_readers.agree("KTAP version 1\n1..1\n  KTAP version 1\n  1..1\n  ok 1 normal\nnot ok 1 c\n", 1))

    def test_a_console_line_that_ends_kunits_reading(self) -> None:
        text = "KTAP version 1\n1..2\nok 1 a\n# reboot: System halted\nok 2 b\n"
        with self.assertRaises(ktap_readers.Unreadable):
            ktap_readers.kunit(text)


if __name__ == "__main__":
    unittest.main()
