"""KTAP version 1 (the kernel's Documentation/dev-tools/ktap.rst): the
version line, the plan, then for each test its diagnostic lines
("# ...") and its result line; a test with subtests writes them, indented
two spaces a level, before its own result line.

Written so that KUnit's parser (tools/testing/kunit) and Perl's
TAP::Parser read every run to the exit status the tool gave: a known
failure is "ok N NAME # XFAIL REASON", which both take as no failure; a
test without a verdict is "not ok N NAME # ERROR REASON" (or TIMEOUT) at
every level; a parent whose subtest fails fails too. Text from outside
(what a runtime or a kernel printed, a path, a job's name) is quoted only
on a diagnostic line, its control characters escaped, and never carries a
"#" into a result line, where a reader would take what follows it for a
directive: KUnit's "(.*) # SKIP(.*)" is greedy."""
from __future__ import annotations

import dataclasses
import re
import sys
from typing import TextIO

from ..process.errors import printable

# A test's status, as its result line says it.
PASS, FAIL, SKIP, XFAIL, ERROR, TIMEOUT = "pass", "fail", "skip", "xfail", "error", "timeout"
FAILING = (FAIL, ERROR, TIMEOUT)
DIRECTIVES = {SKIP: "SKIP", XFAIL: "XFAIL", ERROR: "ERROR", TIMEOUT: "TIMEOUT"}

# A word that a reader takes for a directive after "#", in any case.
_DIRECTIVE_WORD = re.compile(r"(?i)(skip|todo|xfail|error|timeout)\b")


def plain(text: str) -> str:
    """TEXT fit for a result line: printable, and no "#" in it."""
    return printable(text).replace("#", "_").strip()


@dataclasses.dataclass
class Test:
    """One test: its status, why (the directive's reason, or what failed),
    its diagnostic lines, and its subtests."""

    name: str
    status: str  # one of PASS, FAIL, SKIP, XFAIL, ERROR, TIMEOUT
    reason: str = ""
    diagnostics: list[str] = dataclasses.field(default_factory=list)
    subtests: list[Test] = dataclasses.field(default_factory=list)

    @property
    def fails(self) -> bool:
        return self.status in FAILING

    def leaf_failures(self) -> bool:
        """Whether a leaf below (or this test, as a leaf) fails: what
        KUnit counts."""
        if not self.subtests:
            return self.fails
        return any(subtest.leaf_failures() for subtest in self.subtests)


def result_line(number: int, test: Test) -> str:
    line = f"{'not ok' if test.fails else 'ok'} {number} {plain(test.name) or 'unnamed'}"
    reason = plain(test.reason)
    if test.status in DIRECTIVES:
        line += f" # {DIRECTIVES[test.status]}" + (f" {reason}" if reason else "")
    elif test.status == FAIL and reason:
        # A reason of a word that a reader takes for a directive is not
        # one of ours.
        line += f" # ({reason})" if _DIRECTIVE_WORD.match(reason) else f" # {reason}"
    return line


# What KUnit's parser takes, anywhere in a line, for the end of the
# kernel's KTAP: a guest's console says the last at its end.
# ("List of all partitions:", "Kernel panic - not syncing: VFS:", "reboot:
# System halted"): their colon is written escaped.
_KUNIT_ENDS = re.compile(r"(List of all partitions|Kernel panic - not syncing|reboot):")


def diagnostic_line(text: str) -> str:
    """"# TEXT", printable; never one that KUnit takes for a subtest's
    header or for the end of the output."""
    text = _KUNIT_ENDS.sub(lambda match: match.group(1) + "\\x3a", printable(text))
    if text.startswith("Subtest:"):
        text = "(" + text + ")"
    return f"# {text}".rstrip()


def lines(tests: list[Test], trailer: list[str] | tuple[str, ...] = (), depth: int = 0) -> list[str]:
    """TESTS as a KTAP document (at DEPTH, a test's subtests), TRAILER's
    diagnostic lines after them. A parent that does not fail over a
    subtest that does is a fault of the caller's, refused."""
    indent = "  " * depth
    written = [f"{indent}KTAP version 1", f"{indent}1..{len(tests)}"]
    for number, test in enumerate(tests, 1):
        if not test.fails and any(subtest.fails for subtest in test.subtests):
            raise ValueError(f"{test.name}: {test.status} over a failing subtest")
        if test.subtests:
            written += lines(test.subtests, depth=depth + 1)
        written += [indent + diagnostic_line(text) for text in test.diagnostics]
        written.append(indent + result_line(number, test))
    written += [indent + diagnostic_line(text) for text in trailer]
    return written


class Writer:
    """A flat KTAP document written as it comes: the plan first, each
    test's lines as it ends."""

    def __init__(self, tests: int, out: TextIO | None = None):
        self._out = sys.stdout if out is None else out
        self._next = 1
        self._tests = tests

    def start(self) -> None:
        """The version line and the plan."""
        print("KTAP version 1", file=self._out)
        print(f"1..{self._tests}", file=self._out)

    def diagnostic(self, text: str) -> None:
        print(diagnostic_line(text), file=self._out)

    def result(self, ok: bool, name: str, directive: str = "") -> None:
        """The next test's result; `directive` is the text after "#": a
        directive (SKIP, TIMEOUT, ERROR, XFAIL) and its reason, or why the
        test failed."""
        word, _, rest = directive.partition(" ")
        status = {value: key for key, value in DIRECTIVES.items()}.get(word)
        if status is None:
            status, rest = (PASS if ok else FAIL), directive
        print(result_line(self._next, Test(name, status, rest)), file=self._out)
        self._next += 1
        self._out.flush()
