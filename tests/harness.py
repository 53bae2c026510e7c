"""What the integration scripts of tests/ share: their close ("N passed,
N failed", the status 0 when none failed), a skip that fails under
CI=true, the tally of the scripts that judge their own rows (a line per
row: PASS, FAIL with its problems and the output indented, SKIP), Perl's
TAP::Parser reading a document, and the look for what a run left: the
processes whose command line names it, the files of a directory."""
from __future__ import annotations

import os
import subprocess
import sys
import unittest
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Union

# What a row wants of a stream: the exact text, or a predicate on it.
Want = Union[str, Callable[..., bool]]


def under_ci() -> bool:
    """Under CI=true a test that cannot run here fails; elsewhere it is
    skipped with its reason shown."""
    return os.environ.get("CI") == "true"


def close(passed: int, failed: int, skipped: int = 0) -> int:
    """The closing line every script prints, and its exit status."""
    print(f"{passed} passed, {failed} failed" + (f", {skipped} skipped" if skipped else ""), flush=True)
    return 0 if failed == 0 else 1


class Result(unittest.TextTestResult):
    """One line per test, skips counted as failures under CI=true."""

    def addSkip(self, test, reason):
        if under_ci():
            self.addFailure(test, (AssertionError, AssertionError(f"skipped under CI: {reason}"), None))
        else:
            super().addSkip(test, reason)


def run_tests(*cases: type[unittest.TestCase]) -> int:
    """Runs the test cases' tests, a line each, and closes."""
    return run_suite(unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(case) for case in cases))


def run_suite(suite: unittest.TestSuite) -> int:
    """Runs SUITE, a line per test, and closes; a test counts once, however
    many of its subtests failed."""
    result = unittest.TextTestRunner(resultclass=Result, verbosity=2, stream=sys.stdout).run(suite)
    failed = len({getattr(test, "test_case", test).id() for test, _ in result.failures + result.errors})
    return close(max(0, result.testsRun - failed - len(result.skipped)), failed, len(result.skipped))


@dataclass
class Tally:
    """The rows of a script that judges its own, counted as they end."""

    passed: int = 0
    failed: int = 0
    skipped: int = 0

    def verdict(self, name: str, problems: list[str], output: str = "", took: float | None = None) -> None:
        """The row NAME passed when it has no problems; a failure shows
        OUTPUT below its line."""
        if problems:
            self.failed += 1
            print(f"FAIL: {name}: {'; '.join(problems)}", flush=True)
            for line in output.splitlines():
                print(f"  | {line}", flush=True)
        else:
            self.passed += 1
            print(f"PASS: {name}" + (f" ({took:.1f} s)" if took is not None else ""), flush=True)

    def skip(self, name: str, reason: str) -> None:
        if under_ci():
            self.verdict(name, [f"skipped under CI: {reason}"])
        else:
            self.skipped += 1
            print(f"SKIP: {name}: {reason}", flush=True)

    def expect(self, name: str, done: subprocess.CompletedProcess, status: int, stdout: Want, stderr: Want) -> None:
        """A row on a command's end: its status, and its stdout and stderr
        each the exact text or a predicate on it."""
        problems = [] if done.returncode == status else [f"status {done.returncode}, not {status}"]
        for stream, want, got in (("stdout", stdout, done.stdout), ("stderr", stderr, done.stderr)):
            if not (want(got) if callable(want) else got == want):
                problems.append(f"unexpected {stream}")
        self.verdict(name, problems, done.stdout + done.stderr)

    def left(self, name: str, left: list) -> None:
        """A row passed when nothing was left."""
        self.verdict(name, [f"left: {' '.join(str(thing) for thing in left)}"] if left else [])

    def close(self) -> int:
        return close(self.passed, self.failed, self.skipped)


# Prints the plan and the counts on one line, tab-separated, then each
# parse error on a line of its own.
TAP_PARSER = r"""
use TAP::Parser;
my $parser = TAP::Parser->new({ tap => do { local $/; <STDIN> } });
while (defined(my $result = $parser->next)) {}
print join("\t", $parser->plan // "", $parser->tests_run, scalar $parser->passed, scalar $parser->failed,
           scalar $parser->skipped, $parser->has_problems ? 1 : 0), "\n";
print "$_\n" for $parser->parse_errors;
"""


@dataclass(frozen=True)
class TapReading:
    """What Perl's TAP::Parser made of a document. A TODO test that is not
    ok counts as passed, as to every TAP reader; a skip is ok too."""

    plan: str
    tests: int
    passed: int
    failed: int
    skipped: int
    has_problems: bool
    parse_errors: list[str] = field(default_factory=list)

    def summary(self) -> str:
        return (f"plan {self.plan}, {self.tests} tests, {self.passed} passed, {self.failed} failed, "
                f"{len(self.parse_errors)} parse errors\n" + "".join(f"parse error: {e}\n" for e in self.parse_errors))


def read_tap(document: str) -> TapReading:
    """DOCUMENT read by TAP::Parser (Debian's perl has it)."""
    done = subprocess.run(["perl", "-e", TAP_PARSER], input=document, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise AssertionError(f"perl's TAP::Parser ended with status {done.returncode}: {done.stderr}")
    counts, *errors = done.stdout.splitlines()
    plan, tests, passed, failed, skipped, problems = counts.split("\t")
    return TapReading(plan, int(tests), int(passed), int(failed), int(skipped), problems == "1", errors)


def processes_naming(*texts: str) -> dict[int, str]:
    """The processes but this one whose command line (its words each
    after a NUL, so that a text may hold a whole word: "\\0-kernel\\0PATH\\0")
    holds one of TEXTS, by id with the command line: what a run left
    running."""
    wanted = [text.encode() for text in texts]
    found = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit() or int(entry.name) == os.getpid():
            continue
        try:
            line = b"\0" + (entry / "cmdline").read_bytes()
        except OSError:
            continue  # gone meanwhile
        if any(text in line for text in wanted):
            found[int(entry.name)] = line[1:].replace(b"\0", b" ").decode(errors="replace").strip()
    return found


def files_left(directory: Path) -> list[str]:
    """The names in DIRECTORY, sorted: what a run left there (none when it
    is gone)."""
    return sorted(p.name for p in directory.iterdir()) if directory.is_dir() else []
