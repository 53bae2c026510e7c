"""How check-kernel writes a Judgement (result.py): Text, the text of
man/check-kernel.1, and Ktap, its KTAP; check-runtime's writers are
theirs too."""
from __future__ import annotations

import io
import sys

from typing import TextIO

from ..process.errors import printable, say
from . import cases, report
from .ktap import ERROR, TIMEOUT, Test, Writer, result_line
from .ktap import FAIL as KTAP_FAIL, PASS as KTAP_PASS
from .result import NO_VERDICT, NOT_OK, NOT_RUN, OK, PASS, SKIPPED, Judgement

CONSOLE_LINES = 15


def describe_end(end: str) -> str:
    tag, _, rest = end.partition(" ")
    return {"status": "exit status", "signal": "ended by signal", "wait-status": "wait status",
            "init-error": "init could not run it:", "skip": "skipped:"}[tag] + " " + rest


CASE_NAMED = {case.name: case for case in cases.CASES}


class Text:
    """The text output (man/check-kernel.1): the cases and the verdict on
    OUT (standard output when None), what the tool says beside them (a
    warning, why no verdict came) on standard error unless QUIET."""

    def __init__(self, out: TextIO | None = None, quiet: bool = False) -> None:
        self.out = out or sys.stdout
        self.quiet = quiet
        self.skipped: dict[str, list[str]] = {}
        # One of several builds' results: why one has no verdict names it.
        self.of_several = False
        self.shown: set[str] = set()  # the cases whose test line is written

    def header(self) -> None:
        pass

    def line(self, text: str) -> None:
        print(printable(text), file=self.out)

    def tell(self, text: str) -> None:
        """A line of the tool's own on standard error; its indented lines
        (the console's, the emulator's) as they are, but for the control
        characters, which a terminal would act on."""
        if self.quiet:
            return
        if text.startswith("  "):
            print(printable(text), file=sys.stderr)
        else:
            say(printable(text))

    def warn(self, text: str) -> None:
        self.tell(f"warning: {text}")

    def case(self, case: cases.Case, result: report.CaseResult, problem: str | None) -> None:
        if result.skipped is not None:
            self.skipped.setdefault(result.skipped, []).append(case.name)
            return
        print(f"\n{printable(case.heading(result.argv))}", file=self.out)
        for line in result.out:
            print(f"  stdout: {printable(line)}", file=self.out)
        for line in result.err:
            print(f"  stderr: {printable(line)}", file=self.out)
        if result.end:
            print(f"  {printable(describe_end(result.end))}", file=self.out)
        print(printable(case.outcome(problem)), file=self.out)

    def cases_done(self) -> None:
        """The cases init skipped, one line per reason."""
        for why, names in self.skipped.items():
            print("\n" + printable(f"skipped, {why}: {' '.join(names)}"), file=self.out)
        print(file=self.out)

    def note(self, text: str) -> None:
        """A line of check-runtime's that its KTAP output also gives."""

    # A whole result.

    def write(self, result: Judgement) -> None:
        """RESULT as check-kernel prints it."""
        self.header()
        for text in result.said:
            self.line(text)
        self.finish(result)

    def finish(self, result: Judgement) -> None:
        """What follows the progress lines: the guest's kernel, the cases,
        the warnings, and the verdict or why there is none."""
        shown = [outcome for outcome in result.cases if outcome.outcome != NOT_RUN]
        if shown:
            self.line(f"guest kernel: {result.kernel}")
            if result.modules:
                self.line(f"modules loaded: {' '.join(m.removesuffix('.ko') for m in result.modules)}")
            for failed in result.module_errors:
                self.warn(f"a module did not load: {failed}")
            for outcome in shown:
                self.case(CASE_NAMED[outcome.name], outcome.reported, outcome.reason if outcome.outcome == NOT_OK else None)
            self.cases_done()
        if result.verdict == NO_VERDICT:
            self.no_verdict(result)
            return
        for outcome in result.cases:
            case = CASE_NAMED[outcome.name]
            if case.decides or outcome.outcome in (OK, SKIPPED):
                continue
            # (A case not run leaves no verdict: decided.)
            self.warn(f"{case.warning} (it {outcome.reason})")
        how = f"({result.build} build, {result.seconds:.1f} s)"
        if result.verdict == PASS:
            self.line(f"verdict: pass {how}: the new image traced the child after the exec")
        else:
            self.line(f"verdict: fail {how}: {result.reason}")

    def no_verdict(self, result: Judgement) -> None:
        """Why no verdict came, on standard error (without a guest, the
        tool's top level says it)."""
        for line in why_no_verdict(result, self.of_several):
            self.tell(line)

    def several(self, results: list[Judgement]) -> None:
        """Each build's result of one boot, after the progress lines
        (nothing of a check that ended before its boot, which the tool's
        top level says)."""
        self.of_several = True
        for result in results:
            if result.console is not None:
                self.line(f"the {result.build} build:")
            self.finish(result)


def why_no_verdict(result: Judgement, of_several: bool = False) -> list[str]:
    """For a guest that ran, why no verdict came (for OF_SEVERAL builds,
    which build's) and what the emulator and the guest's kernel said last,
    which is all there is to go on; nothing without a guest (a fault, or a
    refusal of the input)."""
    if result.console is None:
        return []
    lines = [f"no verdict ({result.build} build): {result.reason}" if of_several else f"no verdict: {result.reason}"]
    if result.emulator_log.strip() and not result.timed_out:
        lines.append(f"{result.emulator} said:")
        lines += [f"  {line}" for line in result.emulator_log.rstrip("\n").split("\n")]
    console = result.console.replace("\r", "").rstrip("\n")
    if console:
        lines.append("last lines of the guest's console:")
        lines += [f"  {line}" for line in console.split("\n")[-CONSOLE_LINES:]]
    else:
        lines.append("the guest's console stayed empty")
    return lines


class Ktap(Text):
    """One test per case; everything else as diagnostic lines. With
    several builds (TESTS of them), one test per build, its cases its
    subtests."""

    def __init__(self, out: TextIO | None = None, quiet: bool = False, tests: int = len(cases.CASES)) -> None:
        super().__init__(out, quiet)
        self.tests = tests

    def header(self) -> None:
        self.writer = Writer(self.tests, self.out)
        self.writer.start()

    def warn(self, text: str) -> None:
        super().warn(text)
        self.writer.diagnostic(f"warning: {text}")

    def no_verdict(self, result: Judgement) -> None:
        lines = why_no_verdict(result, self.of_several) or [result.reason]
        for line in lines:
            if result.console is not None:
                self.tell(line)
            self.writer.diagnostic(line)
        directive = f"TIMEOUT {result.timeout} seconds" if result.timed_out else f"ERROR {result.reason}"
        for outcome in result.cases:
            # A case already written (before a fault of the output
            # itself) is not written again.
            if outcome.outcome == NOT_RUN and outcome.name not in self.shown:
                self.shown.add(outcome.name)
                self.writer.result(False, outcome.name, directive)

    def several(self, results: list[Judgement]) -> None:
        for number, result in enumerate(results, 1):
            written = io.StringIO()
            build = Ktap(written, self.quiet)
            build.of_several = True
            build.header()
            build.finish(result)
            for line in written.getvalue().splitlines():
                print(f"  {line}", file=self.out)
            if result.verdict == NO_VERDICT:
                status = TIMEOUT if result.timed_out else ERROR
                why = f"{result.timeout} seconds" if result.timed_out else result.reason
            else:
                status, why = (KTAP_PASS, "") if result.verdict == PASS else (KTAP_FAIL, result.reason)
            print(result_line(number, Test(result.build, status, why)), file=self.out)
        self.out.flush()

    def line(self, text: str) -> None:
        self.writer.diagnostic(text)

    def case(self, case: cases.Case, result: report.CaseResult, problem: str | None) -> None:
        self.shown.add(case.name)
        if result.skipped is not None:
            self.writer.result(True, case.name, f"SKIP {result.skipped}")
            return
        self.writer.diagnostic(case.heading(result.argv))
        for line in result.out:
            self.writer.diagnostic(f"stdout: {line}")
        for line in result.err:
            self.writer.diagnostic(f"stderr: {line}")
        if result.end:
            self.writer.diagnostic(describe_end(result.end))
        if problem is not None:
            # Whole, where the result line cannot quote it.
            self.writer.diagnostic(case.outcome(problem))
        self.writer.result(problem is None, case.name, problem or "")

    def cases_done(self) -> None:
        pass

    note = line
