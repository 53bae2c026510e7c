"""Two readers of KTAP in process, by the rules of the readers the field
uses: KUnit's parser (the kernel's tools/testing/kunit/kunit_parser.py,
6.12) and Perl's TAP::Parser (TAP 13, top level only). Each gives what its
reader concludes of a document: KUnit's leaf counts and whether the run is
a success, TAP::Parser's counts and whether any test failed. A writer's
KTAP is right when both conclude what the tool's exit status says."""
from __future__ import annotations

import dataclasses
import re

# kunit_parser.py's expressions, as 6.12 has them.
KTAP_START = re.compile(r"\s*KTAP version ([0-9]+)$")
KTAP_END = re.compile(r"\s*(List of all partitions:|Kernel panic - not syncing: VFS:|reboot: System halted)")
TEST_HEADER = re.compile(r"^\s*# Subtest: (.*)$")
TEST_PLAN = re.compile(r"^\s*1\.\.([0-9]+)")
TEST_RESULT = re.compile(r"^\s*(ok|not ok) ([0-9]+) (- )?([^#]*)( # .*)?$")
TEST_RESULT_SKIP = re.compile(r"^\s*(ok|not ok) ([0-9]+) (- )?(.*) # SKIP(.*)$")
NOT_DIAGNOSTIC = (TEST_RESULT, TEST_HEADER, KTAP_START, TEST_PLAN)


class Unreadable(Exception):
    """A document a reader cannot read as the writer meant it: a missing
    result, a test number out of turn, a line where a result belongs."""


@dataclasses.dataclass
class KunitCounts:
    passed: int = 0
    failed: int = 0
    skipped: int = 0

    def add(self, other: KunitCounts) -> None:
        self.passed, self.failed, self.skipped = (self.passed + other.passed, self.failed + other.failed,
                                                  self.skipped + other.skipped)

    @property
    def success(self) -> bool:
        """kunit.py parse's exit 0: no failure, and something passed."""
        return not self.failed and self.passed > 0


def _lines(document: str) -> list[str]:
    lines = []
    started = False
    for line in document.split("\n"):
        line = line.rstrip()
        if not started:
            started = bool(KTAP_START.search(line))
        elif KTAP_END.search(line):
            break
        if started:
            lines.append(line)
    return lines


def kunit(document: str) -> KunitCounts:
    """The leaf counts KUnit's parser reaches; raises Unreadable where it
    would report a parse error."""
    lines = _lines(document)
    if not lines:
        raise Unreadable("no KTAP version line")
    counts, rest = _kunit_test(lines, 0, top=True)
    if any(not line.lstrip().startswith("#") and line.strip() for line in rest):
        raise Unreadable(f"lines after the last result: {rest[0]!r}")
    return counts


def _diagnostics(lines: list[str], at: int) -> int:
    while at < len(lines) and not any(pattern.match(lines[at]) for pattern in NOT_DIAGNOSTIC):
        at += 1
    return at


def _kunit_test(lines: list[str], at: int, top: bool) -> tuple[KunitCounts, list[str]]:
    """The counts of the (sub)test document starting at AT (its version
    line), and the lines after its last result."""
    if not KTAP_START.match(lines[at]):
        raise Unreadable(f"no version line: {lines[at]!r}")
    at = _diagnostics(lines, at + 1)
    plan = TEST_PLAN.match(lines[at]) if at < len(lines) else None
    if plan is None:
        raise Unreadable("no plan")
    counts = KunitCounts()
    at += 1
    for number in range(1, int(plan[1]) + 1):
        at = _diagnostics(lines, at)
        if at >= len(lines):
            raise Unreadable(f"test {number} has no result line")
        sub = None
        if KTAP_START.match(lines[at]):
            sub, remaining = _kunit_test(lines, at, top=False)
            at = len(lines) - len(remaining)
            at = _diagnostics(lines, at)
        match = TEST_RESULT.match(lines[at]) if at < len(lines) else None
        if match is None:
            raise Unreadable(f"test {number}: no result line where one belongs: {lines[at] if at < len(lines) else 'the end'!r}")
        if int(match[2]) != number:
            raise Unreadable(f"test {number} numbered {match[2]}")
        if sub is not None and (sub.passed + sub.failed + sub.skipped):
            counts.add(sub)
        elif TEST_RESULT_SKIP.match(lines[at]):
            counts.skipped += 1
        elif match[1] == "ok":
            counts.passed += 1
        else:
            counts.failed += 1
        at += 1
    return counts, lines[at:]


# TAP::Parser's grammar (TAP/Parser/Grammar.pm): a test line at the start
# of a line; a directive SKIP or TODO (any case) after "#".
TAP_TEST = re.compile(r"^(not )?ok\b\s*([0-9]+)?\s*(.*)$")
TAP_DIRECTIVE = re.compile(r"#\s*(SKIP|TODO)\b(.*)", re.IGNORECASE)
TAP_PLAN = re.compile(r"^1\.\.([0-9]+)")


@dataclasses.dataclass
class TapCounts:
    tests: int = 0
    passed: int = 0  # ok, or a TODO however it came out
    failed: int = 0
    todo: int = 0
    skipped: int = 0
    planned: int | None = None

    @property
    def good(self) -> bool:
        """No failure, and as many tests as planned."""
        return not self.failed and self.planned == self.tests


def tap(document: str) -> TapCounts:
    counts = TapCounts()
    for line in document.split("\n"):
        plan = TAP_PLAN.match(line)
        if plan and counts.planned is None:
            counts.planned = int(plan[1])
            continue
        test = TAP_TEST.match(line)
        if test is None:
            continue
        counts.tests += 1
        _, _, after = test[3].partition("#")
        directive = TAP_DIRECTIVE.match("#" + after) if "#" in test[3] else None
        kind = directive[1].upper() if directive else ""
        if kind == "TODO":
            counts.todo += 1
        if kind == "SKIP":
            counts.skipped += 1
        if test[1] is None or kind == "TODO":
            counts.passed += 1
        else:
            counts.failed += 1
    return counts


def agree(document: str, status: int) -> str | None:
    """Why the two readers do not read DOCUMENT as the exit STATUS says
    (0 pass, 1 fail, 2 no verdict), or None when they do: a pass is a
    success to both, anything else a failure to both, a fail with a failing
    leaf of KUnit's, a no verdict with an ERROR or TIMEOUT result."""
    try:
        counted = kunit(document)
    except Unreadable as error:
        return f"KUnit cannot read it: {error}"
    tapped = tap(document)
    if counted.success != (status == 0):
        return f"KUnit reads {counted} where the status is {status}"
    if tapped.good != (status == 0):
        return f"TAP::Parser reads {tapped} where the status is {status}"
    if status == 2 and not re.search(r"^\s*not ok [0-9]+ [^#]*# (ERROR|TIMEOUT)", document, re.MULTILINE):
        return "a no verdict without an ERROR or TIMEOUT result"
    return None
