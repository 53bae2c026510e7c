"""Each case's judging (kernel/judge/cases.py): the output of a correct kernel is
accepted, and each kind of wrong output is refused with its reason."""
from __future__ import annotations

import dataclasses
import unittest

from . import fixture
from kernel.judge import cases, report
from kernel.judge.report import CaseResult

PROGRAM = "/bin/trace-survival-check"
REFUSED = ("Error: could not start trace: Operation not permitted", "Ptrace after exec: No such process")
BY_NAME = {case.name: case for case in cases.CASES}


def good(name: str) -> CaseResult:
    """The case as a correct kernel ran it (test_data/report-pass.txt)."""
    return report.parse(fixture("report-pass.txt")).cases[name]


def changed(name: str, **fields: object) -> CaseResult:
    return dataclasses.replace(good(name), **fields)


def progress(pid: int, program: str = PROGRAM) -> list[str]:
    return [f"execing {program} {pid}", f"after exec, pid is {pid}"]


def other_than(end: str, lines: str) -> str:
    return f"ended with {end}, but printed other than {lines}"


TWO_LINES = "the two progress lines"
REFUSED_LINES = f"{TWO_LINES} and `{REFUSED[0]}` then `{REFUSED[1]}`"

# What a wrong kernel (or a broken program) gives in a case, and how the
# case must judge it.
BAD: list[tuple[str, str, CaseResult, str]] = [
    ("normal", "the check failed",
     changed("normal", err=["Ptrace after exec: No such process"], end="status 1"), "ended with status 1: Ptrace after exec: No such process"),
    ("normal", "no end came", changed("normal", end=None), "ended with no status"),
    ("normal", "killed", changed("normal", end="signal 9"), "ended with signal 9"),
    ("normal", "a line on standard error, which stays empty",
     changed("normal", err=["Ptrace after exec: No such process"]), other_than("status 0", TWO_LINES)),
    ("normal", "the second line names another id", changed("normal", out=progress(89)[:1] + ["after exec, pid is 90"]),
     other_than("status 0", TWO_LINES)),
    ("normal", "the second line names a longer id", changed("normal", out=progress(89)[:1] + ["after exec, pid is 890"]),
     other_than("status 0", TWO_LINES)),
    ("normal", "the first line names another program", changed("normal", out=progress(89, "/bin/true")),
     other_than("status 0", TWO_LINES)),
    ("normal", "the program by a name it was not run by", changed("normal", out=progress(89, "trace-survival-check")),
     other_than("status 0", TWO_LINES)),
    ("normal", "one progress line only", changed("normal", out=progress(89)[:1]), other_than("status 0", TWO_LINES)),
    ("normal", "a third line", changed("normal", out=progress(89) + ["after exec, pid is 89"]),
     other_than("status 0", TWO_LINES)),
    ("normal", "nothing printed", changed("normal", out=[]), other_than("status 0", TWO_LINES)),
    ("wrong-count", "the wrong count accepted", changed("wrong-count", out=progress(91), end="status 0"),
     "ended with status 0"),
    ("wrong-count", "its line on standard error", changed("wrong-count", out=[], err=["whats with the 3 arguments"]),
     other_than("status 1", "`whats with the 3 arguments`")),
    ("wrong-count", "another count named", changed("wrong-count", out=["whats with the 2 arguments"]),
     other_than("status 1", "`whats with the 3 arguments`")),
    ("wrong-count", "a line on standard error, which stays empty", changed("wrong-count", err=["usage"]),
     other_than("status 1", "`whats with the 3 arguments`")),
    ("untraced-id", "the probe on an untraced id succeeded",
     changed("untraced-id", err=[], end="status 0"), "ended with status 0"),
    ("untraced-id", "refused for another reason", changed("untraced-id", err=["Ptrace after exec: Operation not permitted"]),
     other_than("status 1", "`after exec, pid is 1` then `Ptrace after exec: No such process`")),
    ("untraced-id", "another id named", changed("untraced-id", out=["after exec, pid is 2"]),
     other_than("status 1", "`after exec, pid is 1` then `Ptrace after exec: No such process`")),
    ("untraced-id", "no reason on standard error", changed("untraced-id", err=[]),
     other_than("status 1", "`after exec, pid is 1` then `Ptrace after exec: No such process`")),
    ("yama-2-user", "not refused", changed("yama-2-user", err=[], end="status 0"), "ended with status 0"),
    ("yama-2-user", "refused, but the ids differ", changed("yama-2-user", out=progress(102)[:1] + ["after exec, pid is 103"]),
     other_than("status 1", REFUSED_LINES)),
    ("yama-2-user", "refused at another step", changed("yama-2-user", err=REFUSED[1:]), other_than("status 1", REFUSED_LINES)),
    ("yama-3-root", "root not refused at scope 3", changed("yama-3-root", err=[], end="status 0"), "ended with status 0"),
    ("yama-2-root", "root refused at scope 2", changed("yama-2-root", err=list(REFUSED), end="status 1"), "ended with status 1: Ptrace after exec: No such process"),
    ("yama-1-user", "a line on standard error, which stays empty", changed("yama-1-user", err=[REFUSED[0]]),
     other_than("status 0", TWO_LINES)),
    ("yama-0-user", "the ids differ", changed("yama-0-user", out=progress(94)[:1] + ["after exec, pid is 95"]),
     other_than("status 0", TWO_LINES)),
]


class Judging(unittest.TestCase):
    def test_what_a_correct_kernel_gives_is_accepted(self) -> None:
        for case in cases.CASES:
            with self.subTest(case=case.name):
                self.assertIsNone(case.judge(good(case.name)))
                self.assertEqual(case.outcome(None), f"{case.name}: {case.expects} (ok)")

    def test_each_bad_output_is_refused_with_its_reason(self) -> None:
        for name, why, result, problem in BAD:
            with self.subTest(case=name, why=why):
                self.assertEqual(BY_NAME[name].judge(result), problem)

    def test_every_case_refuses_a_wrong_status_and_a_stray_line(self) -> None:
        # Whatever a case expects, another end or one line more on either
        # stream is not it.
        for case in cases.CASES:
            result = good(case.name)
            wrong_end = "status 1" if result.end == "status 0" else "status 0"
            for why, bad in (("another end", changed(case.name, end=wrong_end)),
                             ("a line more on stdout", changed(case.name, out=result.out + ["stray"])),
                             ("a line more on stderr", changed(case.name, err=result.err + ["stray"]))):
                with self.subTest(case=case.name, why=why):
                    problem = case.judge(bad)
                    self.assertIsNotNone(problem)
                    # What happened first, then what should have.
                    self.assertEqual(case.outcome(problem),
                                     f"{case.name}: {problem}, where it should have {case.expects} (not ok)")

    def test_the_controls_can_warn(self) -> None:
        # A side case that comes out wrong is a warning of its own, never
        # passed over: its judge is what gives it.
        for case in cases.CASES:
            if not case.decides:
                with self.subTest(case=case.name):
                    self.assertTrue(case.warning)
        self.assertEqual([case.name for case in cases.CASES if case.decides], ["normal"])
        self.assertIs(cases.DECIDING, BY_NAME["normal"])


class Unfinished(unittest.TestCase):
    def test_only_the_programs_own_ends_are_a_verdict(self) -> None:
        rows = [
            ("status 0", None),
            ("status 1", None),
            ("status 2", "the check ended with status 2, which the program never gives (only 0 or 1)"),
            ("signal 11", "the check was killed by signal 11, which the program never sends itself"),
            ("init-error No such file or directory", "the guest's init could not run the check: No such file or directory"),
            ("wait-status 4991", "the check did not end as a process does (wait-status 4991)"),
            (None, "the check did not end as a process does (no end reported)"),
        ]
        for end, reason in rows:
            with self.subTest(end=end):
                self.assertEqual(cases.unfinished(changed("normal", end=end)), reason)


class Table(unittest.TestCase):
    def test_the_lines_init_reads(self) -> None:
        lines = cases.table().splitlines()
        self.assertEqual(len(lines), len(cases.CASES))
        self.assertEqual(lines[:3], [
            f"normal - - {PROGRAM}",
            f"wrong-count - - {PROGRAM} a b",
            f"untraced-id - - {PROGRAM} 1",
        ])
        self.assertIn(f"yama-2-user ptrace_scope=2 ptrace_scope=2,uid=1000 {PROGRAM}", lines)
        # The scopes go up: 3 cannot be lowered again.
        scopes = [case.group for case in cases.CASES if case.group != "-"]
        self.assertEqual(scopes, sorted(scopes))

    def test_a_field_with_a_blank_is_refused(self) -> None:
        for argv in ((PROGRAM, "two words"), (PROGRAM, "")):
            with self.subTest(argv=argv), self.assertRaises(ValueError):
                cases.Case("bad", argv, cases.unfinished).line()
