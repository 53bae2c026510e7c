"""The cases init runs in the guest, as a table, each with how its
outcome is judged. The verdict is the case that decides (normal); the
others vouch for it and warn, and one that must fail and passes makes it a
fail: a probe that succeeds on a process it does not trace could not tell
a surviving trace link from none.

A case is one row here. init receives the table in the initramfs (the
file /cases, one case a line: NAME GROUP SETUP ARGV...); SETUP is "-", or
a comma-separated list of steps init takes in the case's process before
the exec, in order: ptrace_scope=N (Yama's, which stays for the cases
after; 3 cannot be undone) and uid=N (user and group id N, no
supplementary groups). A new kind of step is written into init with its
first case, and into GLOBAL_STEPS when it changes the whole guest.

init runs the consecutive cases of one GROUP at the same time and the
next group once they all ended; it reports the cases in table order. A
case's group is its global steps (Case.group): cases that set the guest
alike cannot disturb one another, and cases that set it otherwise never
overlap.
When the kernel lacks what a step needs (ptrace_scope without Yama), init
reports the case skipped with the reason, and so does the output: never
as passed.

A case that must fail (Case.passed_instead) vouches for the verdict only
by failing: where it passes, the deciding case's pass could be anything's
(a probe that succeeds whatever it asks), and the check is a fail.
"""
from __future__ import annotations

import dataclasses
import re
from collections.abc import Callable

from .report import CaseResult

PROGRAM = "/bin/trace-survival-check"

# What differs from the expected outcome, or None when it is as expected.
Judge = Callable[[CaseResult], "str | None"]


def _ended(result: CaseResult, end: str) -> str | None:
    if result.end != end:
        return f"ended with {result.end or 'no status'}"
    return None


def exactly(stdout: tuple[str, ...], stderr: tuple[str, ...], end: str) -> Judge:
    """This output, line for line, and this end."""

    def judge(result: CaseResult) -> str | None:
        if result.end != end:
            return _ended(result, end)
        if tuple(result.out) != stdout or tuple(result.err) != stderr:
            return f"ended with {end}, but printed other than {_quoted(stdout + stderr)}"
        return None

    return judge


def exited_0(result: CaseResult) -> bool:
    """Whether the case ended with status 0: a pass, where it must fail."""
    return result.end == "status 0"


def passed_instead(passed: list[str]) -> str:
    """A fail's reason where the deciding case passed and the cases
    PASSED ("NAME PROBLEM" each), which must fail, did not."""
    return f"passed, but {'a case' if len(passed) == 1 else 'cases'} that must fail did not: {'; '.join(passed)}"


def progress(end: str, stderr: tuple[str, ...] = ()) -> Judge:
    """The two progress lines of a whole check, about one child, these
    lines on stderr and this end. The first names the program as the case
    started it (its element 0: a path, or a bare name)."""
    expected = "the two progress lines" + (f" and {_quoted(stderr)}" if stderr else "")

    def judge(result: CaseResult) -> str | None:
        if result.end != end:
            return _ended(result, end)
        program = result.argv.split(" ", 1)[0]
        lines = re.compile(rf"execing {re.escape(program)} ([0-9]+)\nafter exec, pid is \1")
        if tuple(result.err) != stderr or not lines.fullmatch("\n".join(result.out)):
            return f"ended with {end}, but printed other than {expected}"
        return None

    return judge


def unfinished(result: CaseResult) -> str | None:
    """Why the program did not reach a verdict of its own in this case,
    or None when it did: it ends with status 0 or 1 and sends itself no
    signal, so any other end (an exec that failed, a signal from outside,
    another status) is no verdict, never a fail."""
    tag, _, rest = (result.end or "").partition(" ")
    if tag == "init-error":
        return f"the guest's init could not run the check: {rest}"
    if tag == "status" and rest in ("0", "1"):
        return None
    if tag == "signal":
        return f"the check was killed by signal {rest}, which the program never sends itself"
    if tag == "status":
        return f"the check ended with status {rest}, which the program never gives (only 0 or 1)"
    return f"the check did not end as a process does ({result.end or 'no end reported'})"


# The steps that change the whole guest, not just the case's process.
GLOBAL_STEPS = ("ptrace_scope",)


def _quoted(lines: tuple[str, ...]) -> str:
    return " then ".join(f"`{line}`" for line in lines) or "nothing"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str  # no blanks
    argv: tuple[str, ...]  # no blanks in any argument
    judge: Judge
    # Printed as "warning: WARNING (it ...)" when a side case is not as
    # expected; the deciding case gives the verdict instead.
    warning: str = ""
    decides: bool = False
    setup: tuple[str, ...] = ()  # init's steps before the exec
    # What a correct kernel gives and why, as the text output says it:
    # "refused, as scope 2 requires".
    expects: str = ""
    # For a case that must fail: whether it passed instead, which no
    # warning covers (a pass beside it proves nothing).
    passed_instead: Callable[[CaseResult], bool] | None = None

    def heading(self, argv: str) -> str:
        """How the case is introduced in the output: its name, the command
        init ran, the steps before it."""
        return f"[{self.name}] {argv}" + (f" ({', '.join(self.setup)})" if self.setup else "")

    @property
    def group(self) -> str:
        """The cases init runs together: those with the same global steps."""
        return ",".join(step for step in self.setup if step.partition("=")[0] in GLOBAL_STEPS) or "-"

    def outcome(self, problem: str | None) -> str:
        """What the case expects and whether it came out so."""
        if problem is None:
            return f"{self.name}: {self.expects} (ok)"
        return f"{self.name}: {self.expects}; instead it {problem} (not ok)"

    def line(self) -> str:
        """The case's line of /cases, which init splits at blanks."""
        fields = (self.name, self.group, ",".join(self.setup) or "-", *self.argv)
        if any(not field or any(c.isspace() for c in field) for field in fields):
            raise ValueError(f"case {self.name}: a field of /cases is empty or holds a blank")
        return " ".join(fields)


CASES: tuple[Case, ...] = (
    Case("normal", (PROGRAM,), progress("status 0"), decides=True,
         expects="traced the child after the exec, as a kernel that keeps the trace link lets it"),
    Case("wrong-count", (PROGRAM, "a", "b"), exactly(("whats with the 3 arguments",), (), "status 1"),
         warning="the wrong count did not end as it should, with `whats with the 3 arguments` and status 1",
         expects="refused, as two arguments require", passed_instead=exited_0),
    # A process id the program does not trace: init's own.
    Case("untraced-id", (PROGRAM, "1"),
         exactly(("after exec, pid is 1",), ("Ptrace after exec: No such process",), "status 1"),
         warning="the probe on an untraced id did not fail: this verdict proves nothing",
         expects="the probe failed, as an id it does not trace requires", passed_instead=exited_0),
)

# Yama (security/yama/yama_lsm.c) refuses PTRACE_TRACEME at ptrace_scope 2
# unless the tracer-to-be, the worker thread, has CAP_SYS_PTRACE, and at 3
# always (yama_ptrace_traceme). Its attach rules (yama_ptrace_access_check)
# never touch the check: the probe is a request on a child the caller
# already traces, which the kernel checks with ptrace_check_attach alone.
# A refused child ends; the re-exec still happens and the probe finds no
# such process. Each scope stays for the cases after it, and 3 cannot be
# lowered again: the scopes go up, root's case first. On a kernel without
# Yama, init skips these cases.
UNPRIVILEGED = 1000  # a user id of the guest's own: no account, no files
TRACE_ME_REFUSED = ("Error: could not start trace: Operation not permitted",
                    "Ptrace after exec: No such process")


def yama_case(scope: int, root: bool) -> Case:
    refused = scope == 3 or (scope == 2 and not root)
    who = "as root" if root else "as an unprivileged user"
    expected = "fail at PTRACE_TRACEME" if refused else "pass"
    if refused:
        expects = f"refused, as scope {scope} requires"
    else:
        expects = f"passed, as scope {scope} allows" + (" root" if scope == 2 else "")
    return Case(f"yama-{scope}-{'root' if root else 'user'}", (PROGRAM,),
                progress("status 1", TRACE_ME_REFUSED) if refused else progress("status 0"),
                warning=f"under Yama's ptrace_scope {scope}, {who}, the check did not {expected} as Yama's rules say",
                setup=(f"ptrace_scope={scope}",) + (() if root else (f"uid={UNPRIVILEGED}",)), expects=expects,
                passed_instead=exited_0 if refused else None)


CASES += tuple(yama_case(scope, root) for scope in (0, 1, 2, 3) for root in (True, False))

DECIDING = next(case for case in CASES if case.decides)


def table() -> str:
    """init's /cases."""
    return "".join(case.line() + "\n" for case in CASES)
