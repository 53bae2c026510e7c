"""The JUnit files of tools/lava-local --junit and tools/lava-lab submit
--junit, read back with Debian's JUnit reader (python3-junitparser): every
count it reads, and every count it recomputes from the cases, is the
tool's own, and each case is what the tool said of it.

The results are small fixtures (test_data/junit-*.log, lava-run's log
lines): a passing job, a job with a failed case, one with an unknown and
a skipped case, an Incomplete job, and for the lab a refused one too."""
from __future__ import annotations

import contextlib
import io
import os
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path

from . import DATA
from kernel.process import errors, packages
from kernel.lab import lab_jobs
from kernel.lava import junit, jobs as lava
from kernel.process.errors import NoVerdict

READER = "/usr/lib/python3/dist-packages/junitparser/__init__.py=python3-junitparser"
INCOMPLETE = "Unable to fetch file:///nonexistent/vmlinuz"
REFUSED = ("by the server: Problem with submitted job data: extra keys not allowed @ "
           "data['actions'][2]['test']['definitions'][0]['repository']['params']")

# (job, case): what a reader finds, its message, and its time, the same
# for both tools; a job's own error case is each tool's (see below).
CASES = {
    ("pass", "normal"): (None, None, 0.041),
    ("pass", "wrong-count"): (None, None, 0.032),
    ("pass", "untraced-id"): (None, None, 0.030),
    ("fail", "normal"): (None, None, 0.041),
    # What was wanted and what came, on one line.
    ("fail", "wrong-count"): ("Failure", "stdout: wanted `whats with the 3 arguments`, got nothing; status: wanted 1, got 0", 0.032),
    ("unknown-skip", "normal"): ("Error", "no verdict: the program ended with status 127, neither 0 nor 1", 0.041),
    ("unknown-skip", "wrong-count"): ("Error", "LAVA's result is skip: the program gave no verdict of its own", 0.5),
}
DEFINITION_CASES = ("normal", "wrong-count", "untraced-id")


def setUpModule() -> None:
    try:
        packages.need(READER)
    except NoVerdict as error:
        if os.environ.get("CI") == "true":
            raise AssertionError(f"no JUnit reader under CI: {error}") from None
        raise unittest.SkipTest(f"no JUnit reader: {error}") from None


def fixture(name: str) -> Path:
    return DATA / f"junit-{name}.log"


def run_quietly(function, *args) -> tuple[object, str, str]:
    out, err = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        value = function(*args)
    return value, out.getvalue(), err.getvalue()


class Reading(unittest.TestCase):
    """What the reader makes of a file, checked against the tool's word."""

    def read(self, path: Path):
        import junitparser

        written = junitparser.JUnitXml.fromfile(str(path))
        recomputed = junitparser.JUnitXml.fromfile(str(path))
        recomputed.update_statistics()
        fields = ("tests", "failures", "errors", "skipped", "time")
        self.assertEqual([getattr(written, f) for f in fields], [getattr(recomputed, f) for f in fields])
        for mine, its in zip(written, recomputed):
            with self.subTest(suite=mine.name):
                self.assertEqual([getattr(mine, f) for f in fields], [getattr(its, f) for f in fields])
        return written

    def check_cases(self, written, job_errors: dict[str, tuple[str, float]]) -> None:
        """Each case as CASES has it, and each case of a job without a
        verdict as JOB_ERRORS has it (message, the time of the first);
        nothing else."""
        found = {}
        for suite in written:
            for case in suite:
                self.assertEqual(case.classname, suite.name)
                results = list(case.result)
                self.assertLessEqual(len(results), 1, f"{suite.name} {case.name}")
                kind = type(results[0]).__name__ if results else None
                found[(suite.name, case.name)] = (kind, results[0].message if results else None, case.time)
        want = dict(CASES)
        for job, (reason, took) in job_errors.items():
            want.update({(job, case): ("Error", reason, took if number == 0 else 0.0)
                         for number, case in enumerate(DEFINITION_CASES)})
        self.assertEqual(found.keys(), want.keys())
        for key, (kind, message, seconds) in want.items():
            with self.subTest(case=key):
                self.assertEqual(found[key][:2], (kind, message))
                self.assertAlmostEqual(found[key][2], seconds, places=3)

    def check_output(self, path: Path, written) -> None:
        """The job's log as its suite's output; each case's console lines
        as its own; what was wanted and what came as a failure's text."""
        suites = {s.get("name"): s for s in ElementTree.parse(path).getroot().iter("testsuite")}
        self.assertIn("info: lava-dispatcher, installed at version: 2023.01", suites["pass"].findtext("system-out", ""))
        cases = {(s.name, c.name): c for s in written for c in s}
        self.assertEqual(cases[("pass", "wrong-count")].system_out, "+ trace-survival-check a b")
        failed = cases[("fail", "wrong-count")]
        self.assertEqual(failed.result[0].text, "wanted stdout: whats with the 3 arguments\nwanted status 1, got 0")
        # The console's escape sequence, which XML cannot hold, written out.
        self.assertIn("not found\\x1b[0m", cases[("unknown-skip", "normal")].system_out)


class LavaLocal(Reading):
    def outcomes(self) -> list[lava.Outcome]:
        import yaml

        found = []
        for name, seconds in (("pass", 16.0), ("fail", 16.5), ("unknown-skip", 17.0), ("incomplete", 9.5)):
            outcome = lava.Outcome(Path(f"jobs/{name}.yaml"), name=f"trace-survival-check, {name}", seconds=seconds)
            lava.read_results(outcome, fixture(name), Path("/nonexistent/result.yaml"), yaml, yaml.SafeLoader)
            outcome.log = fixture(name).read_text()
            found.append(outcome)
        return found

    def test_counts_and_cases(self) -> None:
        outcomes = self.outcomes()
        status, stdout, stderr = run_quietly(lava.report, outcomes, 20.0)
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "results.xml"
            lava.write_junit(path, outcomes)
            written = self.read(path)
            self.check_cases(written, {"incomplete": (f"LAVA's result of the job is fail: {INCOMPLETE}", 9.5)})
            self.check_output(path, written)
        self.assertEqual(status, 1)
        # The tool's own counts: its closing line, and its no-verdict lines.
        self.assertTrue(stdout.endswith("lava-local: 4 jobs in 20.0 s: 4 cases passed, 1 failed\n"), stdout)
        self.assertEqual((written.tests - written.failures - written.errors - written.skipped, written.failures),
                         (4, 1))
        tool = errors.tool()
        self.assertEqual(stderr.splitlines(), [
            f"{tool}: jobs/unknown-skip.yaml: no verdict in normal, wrong-count: the program gave none of its own",
            f"{tool}: jobs/incomplete.yaml: no verdict: LAVA's result of the job is fail: {INCOMPLETE}",
        ])
        # The program's own no verdict (unknown, skip) is an error, as is
        # each case of a job without a verdict.
        self.assertEqual((written.skipped, written.errors), (0, 5))

    def test_a_definition_that_ended_early(self) -> None:
        """A definition whose run ended before its last step is an error
        of its own, beside the cases it reported."""
        outcome = lava.Outcome(Path("jobs/early.yaml"), cases=[("normal", "pass"),
                                                               ("0_trace-survival-check" + lava.WHOLE_DEFINITION, "fail")],
                               job_result="pass")
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "results.xml"
            lava.write_junit(path, [outcome])
            written = self.read(path)
        cases = [(c.name, [type(r).__name__ for r in c.result]) for s in written for c in s]
        self.assertEqual(cases, [("normal", []), ("0_trace-survival-check", ["Error"])])
        self.assertEqual(run_quietly(lava.report, [outcome], 1.0)[0], 2)


class LavaLab(Reading):
    def jobs(self) -> list[lab_jobs.Submitted]:
        def log(name: str) -> str:
            # The server keeps the log as a YAML list.
            return "".join(f"- {line}\n" for line in fixture(name).read_text().splitlines())

        complete = {"health": "Complete", "state": "Finished", "device": "lab-qemu-01",
                    "start_time": "20261224T06:56:30", "end_time": "20261224T06:56:50"}
        return [
            lab_jobs.Submitted(Path("jobs/pass.yaml"), 1, shown=complete, log=log("pass"),
                               cases=[("normal", "pass"), ("wrong-count", "pass"), ("untraced-id", "pass")]),
            lab_jobs.Submitted(Path("jobs/fail.yaml"), 2, shown=complete, log=log("fail"),
                               cases=[("normal", "pass"), ("wrong-count", "fail")]),
            lab_jobs.Submitted(Path("jobs/unknown-skip.yaml"), 3, shown=complete, log=log("unknown-skip"),
                               cases=[("normal", "unknown"), ("wrong-count", "skip")]),
            lab_jobs.Submitted(Path("jobs/incomplete.yaml"), 4, log=log("incomplete"),
                               shown=dict(complete, health="Incomplete", end_time="20261224T06:56:42"),
                               errors=[f"job: {INCOMPLETE}"]),
            lab_jobs.Submitted(Path("jobs/refused.yaml"), refused=REFUSED),
        ]

    def test_counts_and_cases(self) -> None:
        jobs = self.jobs()
        status, stdout, _ = run_quietly(lab_jobs.report, jobs, {"lab-qemu-01": "lab-worker-1"}, 3.0)
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "results.xml"
            lab_jobs.write_junit(path, jobs)
            written = self.read(path)
            self.check_cases(written, {"incomplete": (f"job 4 Incomplete: job: {INCOMPLETE}", 12.0),
                                       "refused": (f"refused {REFUSED}", 0.0)})
            self.check_output(path, written)
        self.assertEqual(status, 1)
        # The tool counts jobs: a suite with a failure failed, one with an
        # error or a skipped case has no verdict (an unknown case is never
        # a fail), the others passed.
        self.assertTrue(stdout.endswith(": 1 passed, 1 failed, 3 no verdict\n"), stdout)
        verdicts = ["fail" if s.failures else "no verdict" if s.errors or s.skipped else "pass" for s in written]
        self.assertEqual([verdicts.count(v) for v in ("pass", "fail", "no verdict")], [1, 1, 3])

    def test_an_unknown_case_is_no_verdict(self) -> None:
        jobs = self.jobs()
        self.assertEqual([lab_jobs.verdict(job) for job in jobs], ["pass", "fail", "no verdict", "no verdict", "no verdict"])
        self.assertEqual(run_quietly(lab_jobs.report, jobs[2:3], {}, 1.0)[0], 2)


class Writer(unittest.TestCase):
    def test_an_unwritable_file_is_no_verdict(self) -> None:
        with tempfile.TemporaryDirectory() as scratch:
            with self.assertRaisesRegex(NoVerdict, "^--junit .*results.xml: could not write it: "):
                junit.write(Path(scratch) / "missing" / "results.xml", [], "lava-local")
            self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main()
