"""One boot that judges several builds: init's table with each build's
cases, its report split back by build, each build judged on its own (a
build whose program did not start is that build's no verdict), the
status of several judgements, their KTAP (a subtest per build, read by
TAP::Parser as the status says), and the --result document the matrix
reads back in either form (judgements_from_json). The report fixtures
are test_data/judge-*.report, the ones test_result.py judges alone."""
from __future__ import annotations

import contextlib
import dataclasses
import io
import json
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kernel.boot import channels
from kernel.cli import check_kernel
from kernel.guests import all_builds, all_guests
from kernel.judge import cases, check, kcidb, report, result, writers
from kernel.judge.result import FAIL, NO_VERDICT, PASS, Judgement, ResultError, judgements_from_json

DATA = Path(__file__).resolve().parent / "test_data"
GUEST = next(g for g in all_guests() if g.name == "x86_64")
AMD64, I386 = all_builds()["amd64"], all_builds()["i386"]


def fixture(name: str) -> str:
    return (DATA / name).read_text()


def passing_report() -> str:
    return fixture("judge-fail.report").replace("err Ptrace after exec: No such process\nstatus 1\n", "status 0\n", 1)


def cases_of(text: str) -> str:
    """A report's lines from its first case on, without its "done"."""
    lines = text.splitlines(keepends=True)
    first = next(i for i, line in enumerate(lines) if line.startswith("case "))
    return "".join(line for line in lines[first:] if line != "done\n")


def two_builds(first: str, second: str) -> str:
    """Init's report of one boot that ran FIRST's cases for amd64 and
    SECOND's for i386."""
    head = "kernel 6.1.0-61-amd64 x86_64\n"
    return f"{head}build amd64\n{cases_of(first)}build i386\n{cases_of(second)}done\n"


def judged_boot(results: str) -> list[Judgement]:
    kernel = check.Kernel(Path("/k"), "/k", GUEST, (AMD64, I386), "tcg", None, None)
    booted = check.Booted(channels.Boot(0, results, fixture("judge-fail.console"), ""), 2.0, 1)
    start = Judgement(NO_VERDICT, timeout=120, said=["booting /k (amd64 and i386 builds, tcg, time-out 120 s)"])
    return check.judgements(kernel, booted, start)


class Table(unittest.TestCase):
    def test_one_build_is_the_table_as_it_was(self):
        self.assertEqual(cases.table(("amd64",)), cases.table())
        self.assertNotIn("build ", cases.table())

    def test_each_group_for_each_build_in_turn(self):
        lines = cases.table(("amd64", "i386")).splitlines()
        builds = [line.split()[1] for line in lines if line.startswith("build ")]
        groups = list(dict.fromkeys(case.group for case in cases.CASES))
        self.assertEqual(builds, ["amd64", "i386"] * len(groups))
        # Every build's cases all there, and the scope that cannot be
        # lowered set by no case before another build's lower one.
        for build in ("amd64", "i386"):
            section = report.by_build("".join(f"{line}\n" for line in lines))[build]
            self.assertEqual(section.splitlines(), [case.line() for case in cases.CASES])
        last = max(i for i, line in enumerate(lines) if "ptrace_scope=2" in line)
        self.assertTrue(all("ptrace_scope=3" not in line for line in lines[:last]))


class ReportByBuild(unittest.TestCase):
    def test_split(self):
        text = two_builds(passing_report(), fixture("judge-fail.report"))
        split = report.by_build(text)
        self.assertEqual(list(split), ["amd64", "i386"])
        for name, section in split.items():
            got = report.parse(section)
            self.assertEqual((got.kernel, got.done, set(got.cases)), ("6.1.0-61-amd64 x86_64", True,
                                                                      {case.name for case in cases.CASES}), name)
        self.assertEqual(report.parse(split["amd64"]).cases["normal"].end, "status 0")
        self.assertEqual(report.parse(split["i386"]).cases["normal"].end, "status 1")

    def test_a_line_cut_off_stays_the_last_builds(self):
        text = "kernel k x86_64\nbuild amd64\ncase normal /bin/p\nbuild i386\ncase normal /bin/p\nstat"
        self.assertEqual(report.by_build(text), {"amd64": "kernel k x86_64\ncase normal /bin/p\n",
                                                 "i386": "kernel k x86_64\ncase normal /bin/p\nstat"})


class JudgedEachBuild(unittest.TestCase):
    def test_each_build_its_own_verdict(self):
        amd64, i386 = judged_boot(two_builds(passing_report(), fixture("judge-fail.report")))
        self.assertEqual([(j.build, j.verdict) for j in (amd64, i386)], [("amd64", PASS), ("i386", FAIL)])
        self.assertEqual([[(c.name, c.outcome) for c in j.cases][0] for j in (amd64, i386)],
                         [("normal", result.OK), ("normal", result.NOT_OK)])
        self.assertEqual([len(j.cases) for j in (amd64, i386)], [len(cases.CASES)] * 2)
        self.assertEqual(amd64.said, i386.said)
        self.assertIsNot(amd64.said, i386.said)
        self.assertIsNot(amd64.judged, i386.judged)
        self.assertEqual(check_kernel.worst([amd64, i386]), 1)

    def test_a_build_that_did_not_start_is_its_own_no_verdict(self):
        amd64, i386 = judged_boot(two_builds(passing_report(), fixture("judge-init-error.report")))
        self.assertEqual((amd64.verdict, i386.verdict), (PASS, NO_VERDICT))
        self.assertIn("could not run the check", i386.reason)
        self.assertEqual(check_kernel.worst([amd64, i386]), 2)

    def test_a_build_init_never_reached(self):
        # The guest ended within the second build's cases.
        text = two_builds(passing_report(), passing_report())
        cut = text[:text.index("build i386\n") + len("build i386\n")]
        amd64, i386 = judged_boot(cut)
        self.assertEqual((amd64.verdict, i386.verdict), (PASS, NO_VERDICT))

    def test_worst(self):
        for verdicts, status in (((PASS, PASS), 0), ((PASS, NO_VERDICT), 2), ((NO_VERDICT, FAIL), 1), ((FAIL, PASS), 1)):
            with self.subTest(verdicts):
                self.assertEqual(check_kernel.worst([Judgement(v) for v in verdicts]), status)


class SeveralInText(unittest.TestCase):
    def test_each_build_named(self):
        amd64, i386 = judged_boot(two_builds(passing_report(), fixture("judge-init-error.report")))
        out, err = io.StringIO(), io.StringIO()
        with mock.patch.object(sys, "argv", ["check-kernel"]), contextlib.redirect_stderr(err):
            writers.Text(out).several([amd64, i386])
        self.assertEqual([line for line in out.getvalue().splitlines() if line.startswith(("the ", "verdict"))],
                         ["the amd64 build:", "verdict: pass (amd64 build, 2.0 s): the new image traced the child after the exec",
                          "the i386 build:"])
        self.assertIn(f"check-kernel: no verdict (i386 build): {i386.reason}\n", err.getvalue())


class SeveralInKtap(unittest.TestCase):
    def written(self, results: list[Judgement]) -> str:
        out = io.StringIO()
        with mock.patch.object(sys, "argv", ["check-kernel"]), contextlib.redirect_stderr(io.StringIO()):
            writer = writers.Ktap(out, tests=len(results))
            writer.header()
            writer.several(results)
        return out.getvalue()

    def test_a_subtest_per_build(self):
        amd64, i386 = judged_boot(two_builds(passing_report(), fixture("judge-init-error.report")))
        text = self.written([amd64, i386])
        self.assertIn(f"  # no verdict (i386 build): {i386.reason}\n", text)
        lines = text.splitlines()
        self.assertEqual(lines[:4], ["KTAP version 1", "1..2", "  KTAP version 1", f"  1..{len(cases.CASES)}"])
        self.assertEqual([line for line in lines if not line.startswith(" ")][2:],
                         ["ok 1 amd64", f"not ok 2 i386 # ERROR {i386.reason}"])
        if shutil.which("perl") is None:
            self.skipTest("no perl to read it with TAP::Parser")
        parsed = subprocess.run(["perl", "-MTAP::Parser", "-e", "my $p = TAP::Parser->new({tap => do {local $/; <STDIN>}});"
                                 " 1 while defined $p->next; printf qq(%d %d %d\\n), $p->tests_run, scalar $p->failed,"
                                 " scalar $p->parse_errors;"], input=text, capture_output=True, text=True, check=True)
        self.assertEqual(parsed.stdout, "2 1 0\n")


class CommandLine(unittest.TestCase):
    def test_builds_in_the_order_given_once_each(self):
        for argv, builds in ((["k"], ()), (["--build", "i386", "k"], ("i386",)), (["--arch", "x32", "k"], ("x32",)),
                             (["--build", "i386", "--build", "amd64", "--build", "i386", "k"], ("i386", "amd64"))):
            with self.subTest(argv):
                self.assertEqual(check_kernel.parse_args(argv).request.builds, builds)

    def test_each_build_checked(self):
        with self.assertRaisesRegex(check_kernel.UsageError, "^unknown --build vax$"):
            check_kernel.parse_args(["--build", "amd64", "--build", "vax", "k"])


class Refused(unittest.TestCase):
    def test_a_tree_for_builds_of_two_guests(self):
        # Before the tree is looked at, let alone built.
        request = check.CheckKernelRequest(None, ("amd64", "arm64"), tree="/nonexistent")
        with self.assertRaisesRegex(check.NoVerdict, "^a tree is built for the x86_64 guest of the amd64 build, .*"
                                                     "not the arm64 one$"):
            check.kernel_found(request, mock.Mock(download=None), Path("/nonexistent"), result.Judged())


    def test_an_image_unfit_for_its_own_build_names_it(self):
        # The build the image's guest chose, though no --build named it.
        with tempfile.TemporaryDirectory() as scratch:
            kernel = Path(scratch) / "k"
            kernel.mkdir()
            arm64 = bytearray(4096)
            arm64[56:60] = b"ARM\x64"
            (kernel / "vmlinuz").write_bytes(bytes(arm64))
            (kernel / "config").write_text("")
            checked = check.check_kernel(check.CheckKernelRequest(str(kernel / "vmlinuz")), mock.Mock(download=None),
                                         Path(scratch))
        self.assertIsInstance(checked.error, check.NoVerdict)
        self.assertEqual([(j.build, j.verdict) for j in checked.judgements], [("arm64", NO_VERDICT)])
        self.assertIn("which the check needs", checked.judgements[0].reason)


class Kcidb(unittest.TestCase):
    def test_one_checkout_and_build_a_test_per_case_and_build(self):
        both = judged_boot(two_builds(passing_report(), fixture("judge-fail.report")))
        for judgement in both:
            judgement.judged.image, judgement.judged.image_sha256, judgement.judged.guest = "/k", "ab" * 32, "x86_64"
        document = kcidb.judgements(both, "/k").document()
        self.assertEqual((len(document["checkouts"]), len(document["builds"])), (1, 1))
        tests = document["tests"]
        self.assertEqual(len({t["id"] for t in tests}), 2 * len(cases.CASES))
        self.assertEqual({(t["environment"]["misc"]["build"], t["path"].rpartition(".")[2], t["status"]) for t in tests
                          if t["path"].endswith(".normal")}, {("amd64", "normal", "PASS"), ("i386", "normal", "FAIL")})


class ResultDocument(unittest.TestCase):
    def test_one_build_the_same_object_as_alone(self):
        one = judged_boot(two_builds(passing_report(), passing_report()))[:1]
        text = result.judgements_to_json(one)
        self.assertEqual(text, one[0].to_json())
        self.assertEqual(judgements_from_json(text), one)

    def test_several_in_the_order_given(self):
        both = judged_boot(two_builds(fixture("judge-fail.report"), passing_report()))
        text = result.judgements_to_json(both)
        self.assertEqual(list(json.loads(text)), ["judgements"])
        got = judgements_from_json(text)
        self.assertEqual(got, both)
        self.assertEqual([j.build for j in got], ["amd64", "i386"])

    def test_refused(self):
        whole = json.loads(Judgement(PASS).to_json())
        for text in ("[]", "{", json.dumps({"judgements": []}), json.dumps({"judgements": whole}),
                     json.dumps({"judgements": [whole], "format": 1}), json.dumps({"judgements": [{"format": 9}]}),
                     json.dumps({"judgements": [dict(whole, verdict="maybe")]})):
            with self.subTest(text[:40]), self.assertRaises(ResultError):
                judgements_from_json(text)

    def test_matrix_reads_what_the_tool_writes(self):
        # Through the file, as the matrix's child leaves it.
        both = judged_boot(two_builds(passing_report(), passing_report()))
        with tempfile.TemporaryDirectory() as scratch:
            path = Path(scratch) / "result.json"
            self.assertTrue(result.kept(both, path))
            self.assertEqual([dataclasses.asdict(j) for j in judgements_from_json(path.read_text())],
                             [dataclasses.asdict(j) for j in both])


if __name__ == "__main__":
    unittest.main()
