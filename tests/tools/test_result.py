"""The judging of a kernel as data: a saved report and console log judged
again without booting anything (as KUnit's `parse` judges a saved log),
check-kernel's text and KTAP written from the result exactly as it prints
them, the result's JSON round trip, and the matrix reading its children's
results: a cell's verdict, reason and note, and the run's exit status.
The fixtures are in test_data/judge-*: NAME.report (init's report),
NAME.console, and what check-kernel prints of them, NAME.text, NAME.ktap
and NAME.stderr (absent: nothing)."""
from __future__ import annotations

import contextlib
import dataclasses
import io
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path
from unittest import mock

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from kernel.boot import qemu as boot  # noqa: E402
from kernel.judge import check, result, writers  # noqa: E402
from kernel.matrix import cell as matrix_cell, reporting, running, runtime_cells  # noqa: E402
from kernel.runtimes import runtime  # noqa: E402
from kernel.debian.cache import Kernel  # noqa: E402
from kernel.guests import all_builds, all_guests  # noqa: E402
from kernel.judge.result import CaseOutcome, Judgement, ResultError  # noqa: E402

DATA = Path(__file__).resolve().parent / "test_data"
GUEST = next(g for g in all_guests() if g.name == "x86_64")
BUILD = all_builds()["amd64"]
CONSOLE = "judge-fail.console"
QEMU_REFUSED = "qemu-system-x86_64: could not load kernel '/k': Permission denied\n"
PANIC = "kernel panic: not syncing: VFS: Unable to mount root fs on unknown-block(0,0) (the kernel did not take the initramfs: it needs CONFIG_BLK_DEV_INITRD=y)"
FAILED = "normal: ended with status 1: Ptrace after exec: No such process; the trace link was lost at the exec"
PARTIAL = ("the guest's init did not report 8 of the 11 cases it was given: yama-0-root, yama-0-user, yama-1-root, "
           "yama-1-user, yama-2-root, yama-2-user, yama-3-root, yama-3-user")
OTHERWISE = ("the check passed, but a case beside it came out otherwise: wrong-count: ended with status 1, "
             "but printed other than `whats with the 3 arguments`")
INIT_ERROR = "the guest's init could not run the check: exec /bin/trace-survival-check: No such file or directory"

# name: QEMU's status (None: time-out), the report, the console, QEMU's
# log; then the verdict and its reason.
SCENARIOS = {
    "fail": (0, "judge-fail.report", CONSOLE, "", result.FAIL, FAILED),
    "warn": (0, "judge-warn.report", CONSOLE, "", result.FAIL, OTHERWISE),
    "must-fail": (0, "judge-must-fail.report", CONSOLE, "", result.FAIL,
                  "the check passed, but a case that must fail did not: untraced-id ended with status 0"),
    "partial": (0, "judge-partial.report", CONSOLE, "", result.NO_VERDICT, PARTIAL),
    "init-error": (0, "judge-init-error.report", CONSOLE, "", result.NO_VERDICT, INIT_ERROR),
    "panic": (0, None, "judge-panic.console", "", result.NO_VERDICT, PANIC),
    "timeout": (None, None, CONSOLE, "qemu-system-x86_64: terminating on signal 15\n", result.NO_VERDICT,
                "the guest did not finish within 120 s"),
    "no-console": (1, None, None, QEMU_REFUSED, result.NO_VERDICT, "the guest ended without a result (QEMU status 1)"),
}


def fixture(name: str | None) -> str:
    """A fixture's text; no file, or none named, is nothing."""
    path = DATA / name if name else None
    return path.read_text() if path and path.exists() else ""


def judged(report: str, console: str = fixture(CONSOLE), status: int | None = 0, log: str = "") -> Judgement:
    """What check-kernel judges of a boot that left these."""
    return check.judged(boot.Boot(status, report, console, log), GUEST, 2.0,
                        Judgement(result.NO_VERDICT, build=BUILD.name, timeout=120))


def scenario(name: str) -> Judgement:
    status, report, console, log, _, _ = SCENARIOS[name]
    return judged(fixture(report), fixture(console), status, log)


def passing_report() -> str:
    """The failing report with its deciding case passing."""
    return fixture("judge-fail.report").replace("err Ptrace after exec: No such process\nstatus 1\n", "status 0\n", 1)


def written(writer: type[writers.Text], judgement: Judgement) -> tuple[str, str]:
    """What check-kernel prints of JUDGEMENT with WRITER: its standard
    output and standard error."""
    out, err = io.StringIO(), io.StringIO()
    with mock.patch.object(sys, "argv", ["check-kernel"]), contextlib.redirect_stderr(err):
        writer(out).write(judgement)
    return out.getvalue(), err.getvalue()


class JudgeSavedBoot(unittest.TestCase):
    def test_verdicts(self):
        for name, (_, _, _, _, verdict, reason) in SCENARIOS.items():
            with self.subTest(name):
                got = scenario(name)
                self.assertEqual((got.verdict, got.reason, got.status), (verdict, reason, result.STATUS[verdict]))

    def test_outcome_of_each_case(self):
        got = scenario("warn")
        outcomes = {case.name: (case.outcome, case.reason) for case in got.cases}
        self.assertEqual(outcomes["normal"], (result.OK, ""))
        self.assertEqual(outcomes["wrong-count"],
                         (result.NOT_OK, "ended with status 1, but printed other than `whats with the 3 arguments`"))
        self.assertEqual(outcomes["untraced-id"], (result.OK, ""))
        self.assertEqual(outcomes["yama-0-root"], (result.SKIPPED, "no Yama in this kernel"))
        self.assertEqual(outcomes["yama-3-user"], (result.SKIPPED, "no Yama in this kernel"))
        self.assertEqual(got.failed_cases(), ["wrong-count"])
        partial = scenario("partial")
        self.assertEqual({case.name: case.outcome for case in partial.cases if case.outcome != result.OK},
                         {case.name: result.NOT_RUN for case in check.cases.CASES if case.name.startswith("yama-")})
        self.assertEqual((got.kernel, got.modules, got.module_errors),
                         ("6.1.0-59-cloud-amd64 x86_64", ["virtio_console.ko"], ["8250_of.ko: No such device"]))
        normal = got.case("normal")
        assert normal is not None
        self.assertEqual((normal.argv, normal.out, normal.err, normal.end),
                         ("/bin/trace-survival-check", ["execing /bin/trace-survival-check 89", "after exec, pid is 89"],
                          [], "status 0"))

    def test_what_makes_a_report_whole(self):
        """Every case reports, a skip only where the kernel lacks what a
        case's steps need, the kernel named and the image's own; and a
        case that must fail and passed makes the check a fail."""
        whole = passing_report()
        normal_only = whole[:whole.index("case wrong-count")]
        untraced = "case untraced-id /bin/trace-survival-check 1\nout after exec, pid is 1\nerr Ptrace after exec: No such process\nstatus 1\n"
        untraced_skipped = "case untraced-id /bin/trace-survival-check 1\nskip no Yama in this kernel\n"
        yama_3_user = "case yama-3-user /bin/trace-survival-check\nskip no Yama in this kernel\n"
        yama_3_root = "case yama-3-root /bin/trace-survival-check\nskip no Yama in this kernel\n"
        refused_passed = "case yama-3-root /bin/trace-survival-check\nout execing /bin/trace-survival-check 90\nout after exec, pid is 90\nstatus 0\n"
        rows = (
            ("whole", whole, None, result.PASS, ""),
            ("the image's own kernel", whole, "6.1.0-59-cloud-amd64", result.PASS, ""),
            ("only the deciding case", normal_only, None, result.NO_VERDICT,
             "the guest's init did not report 10 of the 11 cases it was given: wrong-count, untraced-id, yama-0-root, "
             "yama-0-user, yama-1-root, yama-1-user, yama-2-root, yama-2-user, yama-3-root, yama-3-user"),
            ("a case that started and never ended", whole.replace(yama_3_user, "case yama-3-user /bin/trace-survival-check\n"),
             None, result.NO_VERDICT, "the guest's init did not report 1 of the 11 cases it was given: yama-3-user"),
            ("a case missing after a panic", whole.replace(yama_3_user, ""), None, result.NO_VERDICT,
             "kernel panic: not syncing: boom"),
            ("a panic after the deciding case started", whole[:whole.index("out after exec, pid is 89")], None,
             result.NO_VERDICT, "kernel panic: not syncing: boom"),
            ("a skip of a case with no steps", whole.replace(untraced, untraced_skipped), None, result.NO_VERDICT,
             "the guest's init skipped untraced-id (no Yama in this kernel): a case with no steps needs nothing of the "
             "kernel to be skipped for"),
            ("no kernel named", whole.replace("kernel 6.1.0-59-cloud-amd64 x86_64\n", ""), None, result.NO_VERDICT,
             "the guest's init did not name the kernel it ran on"),
            ("another kernel than the image's", whole, "6.1.0-60-cloud-amd64", result.NO_VERDICT,
             "the guest ran kernel 6.1.0-59-cloud-amd64, where the image names itself 6.1.0-60-cloud-amd64"),
            ("the untraced id passed", whole.replace(untraced, untraced.replace("err Ptrace after exec: No such process\nstatus 1", "status 0")),
             None, result.FAIL, "the check passed, but a case that must fail did not: untraced-id ended with status 0"),
            ("the wrong count and a refused Yama case passed",
             whole.replace("whats with the 3 arguments\nstatus 1", "whats with the 3 arguments\nstatus 0").replace(yama_3_root, refused_passed),
             None, result.FAIL, "the check passed, but cases that must fail did not: wrong-count ended with status 0; "
             "yama-3-root ended with status 0"),
            ("the deciding case fails beside them", fixture("judge-fail.report").replace(
                "whats with the 3 arguments\nstatus 1", "whats with the 3 arguments\nstatus 0"), None, result.FAIL,
             FAILED),
        )
        panicked = fixture(CONSOLE) + "[    0.500000] Kernel panic - not syncing: boom\n"
        for name, report, release, verdict, reason in rows:
            with self.subTest(name):
                console = panicked if "panic" in name else fixture(CONSOLE)
                got = check.judged(boot.Boot(0, report, console, ""), GUEST, 2.0,
                                   Judgement(result.NO_VERDICT, build=BUILD.name, timeout=120), release)
                self.assertEqual((got.verdict, got.reason), (verdict, reason))

    def test_no_verdict_judges_no_case(self):
        """Every case of a guest that gave no verdict is not run, for the
        no verdict's reason; what it did report is kept."""
        for name in ("panic", "timeout", "no-console"):
            with self.subTest(name):
                got = scenario(name)
                self.assertEqual({(case.outcome, case.reason) for case in got.cases}, {(result.NOT_RUN, got.reason)})
                self.assertEqual(got.failed_cases(), [case.name for case in got.cases])
        got = scenario("init-error")
        self.assertEqual([case.outcome for case in got.cases], [result.NOT_OK] + [result.NOT_RUN] * (len(got.cases) - 1))

    def test_text_and_ktap_as_printed(self):
        for name in SCENARIOS:
            for writer, suffix in ((writers.Text, "text"), (writers.Ktap, "ktap")):
                with self.subTest(name=name, output=suffix):
                    self.assertEqual(written(writer, scenario(name)),
                                     (fixture(f"judge-{name}.{suffix}"), fixture(f"judge-{name}.stderr")))

    def test_progress_lines_and_a_fault(self):
        """The lines said before the judging come first; a fault or a
        refusal of the input (which the tools' guard says on standard
        error) leaves every case not run, for its reason."""
        got = scenario("fail")
        got.said = ["booting k (amd64 build, tcg, time-out 120 s)"]
        out, _ = written(writers.Text, got)
        self.assertEqual(out, "booting k (amd64 build, tcg, time-out 120 s)\n" + fixture("judge-fail.text"))
        refused = check.no_verdict(Judgement(result.NO_VERDICT, build="amd64", timeout=120), "k is empty")
        self.assertEqual(written(writers.Text, refused), ("", ""))
        out, err = written(writers.Ktap, refused)
        self.assertEqual(err, "")
        self.assertEqual(out.splitlines(), ["KTAP version 1", "1..11", "# k is empty"]
                         + [f"not ok {n} {case.name} # ERROR k is empty" for n, case in enumerate(check.cases.CASES, 1)])


class JsonRoundTrip(unittest.TestCase):
    def test_round_trip(self):
        for name in SCENARIOS:
            with self.subTest(name):
                got = scenario(name)
                got.said, got.boots, got.booted_again = ["booting k"], 2, PANIC
                self.assertEqual(Judgement.from_json(got.to_json()), got)

    def test_runtime_round_trip(self):
        got = runtime.RuntimeJudgement(result.FAIL, "ptrace is refused (EPERM)", build="arm64", outcome=runtime.REFUSED,
                                       prefix=["strace", "-f"], left=["normal: 12 sleep"],
                                       cases=[CaseOutcome("normal", result.NOT_OK, "ended with status 1", "/p", ["a"], ["b"], "status 1")])
        again = runtime.RuntimeJudgement.from_json(got.to_json())
        self.assertEqual(again, got)
        self.assertIsInstance(again, runtime.RuntimeJudgement)

    def test_refused(self):
        good = dataclasses.asdict(Judgement(result.PASS))
        for text in ("", "[]", "{\"format\": 2, \"verdict\": \"pass\"}", "{\"verdict\": \"pass\"}",
                     "{\"format\": 1, \"verdict\": \"maybe\"}", "{\"format\": 1, \"verdict\": \"pass\", \"colour\": 1}",
                     "{\"format\": 1, \"verdict\": \"pass\", \"cases\": [{\"name\": \"normal\", \"outcome\": \"fine\"}]}"):
            with self.subTest(text):
                with self.assertRaises(ResultError):
                    Judgement.from_json(text)
        self.assertEqual(Judgement.from_json(Judgement(result.PASS).to_json()), Judgement(**good))


def cell(release: str = "bookworm") -> matrix_cell.Cell:
    kernel = Kernel(Path("/nonexistent/linux-image-6.1.0-59-cloud-amd64"), "linux-image-6.1.0-59-cloud-amd64", "6.1.195-1",
                    "amd64", "6.1.0-59-cloud-amd64")
    return matrix_cell.Cell(release, kernel.release, BUILD, GUEST, kernel.version, kernel)


FAKE_CHILD = textwrap.dedent("""\
    #!/usr/bin/python3
    import os, shutil, signal, sys
    here = os.path.dirname(os.path.abspath(__file__))
    result = sys.argv[sys.argv.index("--result") + 1]
    if os.path.exists(os.path.join(here, "result.json")):
        shutil.copyfile(os.path.join(here, "result.json"), result)
    with open(os.path.join(here, "argv"), "w") as argv:
        argv.write(" ".join(sys.argv[1:]))
    status = int(open(os.path.join(here, "status")).read())
    if status < 0:
        os.kill(os.getpid(), -status)
    sys.exit(status)
    """)


class MatrixReadsChildResult(unittest.TestCase):
    """The matrix's check-kernel cell, its child a stand-in that leaves a
    given result and ends with a given status."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.dir = Path(scratch.name)
        self.work = self.dir / "work"
        self.work.mkdir()
        child = self.dir / "check-kernel"
        child.write_text(FAKE_CHILD)
        child.chmod(0o755)
        patcher = mock.patch.object(running, "CHECK_KERNEL", child)
        patcher.start()
        self.addCleanup(patcher.stop)

    def judge(self, judgement: Judgement | None, status: int) -> matrix_cell.Cell:
        if judgement is not None:
            (self.dir / "result.json").write_text(judgement.to_json())
        (self.dir / "status").write_text(str(status))
        judged_cell = cell()
        running.CheckKernel(120, self.work).judge([judged_cell])
        self.assertEqual(list(self.work.iterdir()), [], "the result file is left")
        return judged_cell

    def test_cells(self):
        again = judged(passing_report())
        again.boots, again.booted_again = 2, PANIC
        rows = (
            ("pass", judged(passing_report()), 0, matrix_cell.PASS, "", ""),
            ("fail", scenario("fail"), 1, matrix_cell.FAIL, FAILED, ""),
            ("no verdict", scenario("timeout"), 2, matrix_cell.NO_VERDICT, "the guest did not finish within 120 s", ""),
            ("a second boot", again, 0, matrix_cell.PASS, "", f"the guest did not reach init ({PANIC}); booted again"),
            ("a side case otherwise", scenario("warn"), 1, matrix_cell.FAIL, OTHERWISE, ""),
            ("no result", None, 0, matrix_cell.NO_VERDICT, "check-kernel ended with status 0 without a result", ""),
            ("a result that is not its status", scenario("fail"), 2, matrix_cell.NO_VERDICT,
             "check-kernel ended with status 2 where its result says fail", ""),
            ("killed", None, -9, matrix_cell.NO_VERDICT, "check-kernel was killed by signal 9", ""),
        )
        for name, judgement, status, verdict, reason, note in rows:
            with self.subTest(name):
                (self.dir / "result.json").unlink(missing_ok=True)
                got = self.judge(judgement, status)
                self.assertEqual((got.verdict, got.reason, got.note), (verdict, reason, note))

    def test_arguments_and_log(self):
        """The child is asked for its result, never for its help; the
        cell's log is the result written as KTAP."""
        got = self.judge(scenario("fail"), 1)
        argv = (self.dir / "argv").read_text().split()
        self.assertEqual(argv[:4], ["--build", "amd64", "--timeout", "120"])
        self.assertIn("--result", argv)
        self.assertNotIn("--help", argv)
        self.assertEqual(argv[-1], "/nonexistent/linux-image-6.1.0-59-cloud-amd64/vmlinuz")
        self.assertEqual(got.subtests, fixture("judge-fail.ktap").splitlines())


class MatrixExitStatus(unittest.TestCase):
    """The run's status by its cells, the cells as their results say."""

    @staticmethod
    def cells(*judgements: Judgement | str) -> list[matrix_cell.Cell]:
        made = []
        for judgement in judgements:
            made.append(cell())
            if isinstance(judgement, str):
                made[-1].verdict, made[-1].reason = judgement, "bookworm has no such kernel"
            else:
                running.take_result(made[-1], judgement, judgement.status, 360)
        return made

    def test_status(self):
        passing, failing, none = judged(passing_report()), scenario("fail"), scenario("panic")
        rows = (
            ("every cell passes", (passing, passing), 0, ""),
            ("a cell fails", (passing, failing), 1, ""),
            ("a cell fails beside a no verdict", (none, failing, passing), 1, ""),
            ("a side case fails a passing cell", (passing, scenario("warn")), 1, ""),
            ("a no verdict and no failure", (passing, none), 2, ""),
            ("cells not judged do not count", (passing, matrix_cell.NOT_JUDGED), 0, ""),
            ("no cell judged", (matrix_cell.NOT_JUDGED,), 2, "no cell could be judged"),
            ("no cell", (), 2, "the filters keep no cell"),
        )
        for name, judgements, status, said in rows:
            with self.subTest(name):
                self.assertEqual(reporting.exit_status(self.cells(*judgements)), (status, said))


class RuntimeCellReadsResult(unittest.TestCase):
    def test_cells(self):
        strace = next(r for r in runtime_cells.RUNTIMES if r.name == "strace")
        bubblewrap = next(r for r in runtime_cells.RUNTIMES if r.name == "bubblewrap")
        refused = runtime.RuntimeJudgement(result.FAIL, "ptrace is refused (EPERM)", outcome=runtime.REFUSED)
        lost = runtime.RuntimeJudgement(result.FAIL, "the traced child is lost", outcome=runtime.LINK_LOST)
        missing = runtime.RuntimeJudgement(result.NO_VERDICT, "no runtime bwrap: not found, or not executable")
        rows = (
            ("the known failure", strace, refused, 1, matrix_cell.KNOWN, f"refused, as known: {strace.why}", ""),
            ("a known failure that passed: news", strace, runtime.RuntimeJudgement(result.PASS, outcome=runtime.PASS), 0, matrix_cell.FAIL,
             f"news: check-runtime says pass, where this runtime is known to give refused ({strace.why}): "
             "its declaration is to say what it does now", ""),
            ("another outcome than known", bubblewrap, lost, 1, matrix_cell.FAIL,
             "check-runtime says link lost after the exec, where this runtime is known to give pass", ""),
            ("no verdict", bubblewrap, missing, 2, matrix_cell.NOT_JUDGED, "no runtime bwrap: not found, or not executable", ""),
            ("no result", bubblewrap, None, 2, matrix_cell.NOT_JUDGED, "check-runtime gave no verdict", ""),
            ("killed", bubblewrap, None, None, matrix_cell.NO_VERDICT, "check-runtime did not end within 310 s", ""),
        )
        for name, declaration, judgement, status, verdict, reason, note in rows:
            with self.subTest(name):
                got = cell(runtime_cells.RELEASE)
                runtime_cells.take_result(got, declaration, judgement, status)
                self.assertEqual((got.verdict, got.reason, got.note), (verdict, reason, note))


if __name__ == "__main__":
    unittest.main()
