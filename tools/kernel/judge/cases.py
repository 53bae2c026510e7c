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
import errno
import os
import re
from collections.abc import Callable

from .report import CaseResult

PROGRAM = "/bin/trace-survival-check"

# What differs from the expected outcome, or None when it is as expected.
Judge = Callable[[CaseResult], "str | None"]


# What the program prints, as this table's judges and every other reader
# of its output (check-runtime's, the LAVA test definition) know it.
EXECING = "execing"  # "execing PROGRAM ID": the child is about to exec
AFTER_EXEC = "after exec, pid is"  # "after exec, pid is ID": phase two
WRONG_COUNT = "whats with the {} arguments"  # any count but one or two
PROBE_FAILED = "Ptrace after exec: "  # and strerror: the probe after the exec
TRACE_FAILED = "Error: could not start trace: "  # and strerror: PTRACE_TRACEME
# The lines only the program prints, by which a runtime is known to have run it.
OWN_LINE = re.compile(f"({EXECING} |{AFTER_EXEC} |{WRONG_COUNT.partition('{}')[0]})")


def lost_link(result: CaseResult) -> bool:
    """Whether the case shows the trace link lost: the child was traced,
    executed, and the probe after the exec found no such process."""
    return (f"{PROBE_FAILED}{os.strerror(errno.ESRCH)}" in result.err
            and not any(line.startswith(TRACE_FAILED) for line in result.err)
            and any(line.startswith(f"{AFTER_EXEC} ") for line in result.out))


def _ended(result: CaseResult, end: str) -> str | None:
    """How the case ended, where it should have ended with END, with the
    last line it printed on standard error: the program's own error."""
    if result.end != end:
        said = f": {result.err[-1]}" if result.err and result.err[-1].strip() else ""
        return f"ended with {result.end or 'no status'}{said}"
    return None


@dataclasses.dataclass(frozen=True)
class Exactly:
    """This output, line for line, and this end."""

    stdout: tuple[str, ...]
    stderr: tuple[str, ...]
    end: str

    def __call__(self, result: CaseResult) -> str | None:
        if result.end != self.end:
            return _ended(result, self.end)
        if tuple(result.out) != self.stdout or tuple(result.err) != self.stderr:
            return f"ended with {self.end}, but printed other than {_quoted(self.stdout + self.stderr)}"
        return None


def exited_0(result: CaseResult) -> bool:
    """Whether the case ended with status 0: a pass, where it must fail."""
    return result.end == "status 0"


def passed_instead(passed: list[str]) -> str:
    """A fail's reason where the deciding case passed and the cases
    PASSED ("NAME PROBLEM" each), which must fail, did not."""
    return f"passed, but {'a case' if len(passed) == 1 else 'cases'} that must fail did not: {'; '.join(passed)}"


def came_out_otherwise(wrong: list[str]) -> str:
    """A fail's reason where the deciding case passed and the cases WRONG
    ("NAME: PROBLEM" each) did not end as Linux ends them: the verdict
    stands on them, so it cannot be a pass beside them."""
    return f"passed, but {'a case' if len(wrong) == 1 else 'cases'} beside it came out otherwise: {'; '.join(wrong)}"


@dataclasses.dataclass(frozen=True)
class Progress:
    """The two progress lines of a whole check, about one child, these
    lines on stderr and this end. The first names the program as the case
    started it (its element 0: a path, or a bare name)."""

    end: str
    stderr: tuple[str, ...] = ()

    def __call__(self, result: CaseResult) -> str | None:
        if result.end != self.end:
            return _ended(result, self.end)
        program = result.argv.split(" ", 1)[0]
        lines = re.compile(rf"{EXECING} {re.escape(program)} ([0-9]+)\n{AFTER_EXEC} \1")
        if tuple(result.err) != self.stderr or not lines.fullmatch("\n".join(result.out)):
            expected = "the two progress lines" + (f" and {_quoted(self.stderr)}" if self.stderr else "")
            return f"ended with {self.end}, but printed other than {expected}"
        return None


def exactly(stdout: tuple[str, ...], stderr: tuple[str, ...], end: str) -> Judge:
    return Exactly(stdout, stderr, end)


def progress(end: str, stderr: tuple[str, ...] = ()) -> Judge:
    return Progress(end, stderr)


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
        """What the case did, and, when that is not what it should, what
        that was."""
        if problem is None:
            return f"{self.name}: {self.expects} (ok)"
        return f"{self.name}: {problem}, where it should have {self.expects} (not ok)"

    def line(self) -> str:
        """The case's line of /cases, which init splits at blanks."""
        fields = (self.name, self.group, ",".join(self.setup) or "-", *self.argv)
        if any(not field or any(c.isspace() for c in field) for field in fields):
            raise ValueError(f"case {self.name}: a field of /cases is empty or holds a blank")
        return " ".join(fields)


CASES: tuple[Case, ...] = (
    Case("normal", (PROGRAM,), progress("status 0"), decides=True,
         expects="traced the child after the exec, as a kernel that keeps the trace link lets it"),
    Case("wrong-count", (PROGRAM, "a", "b"), exactly((WRONG_COUNT.format(3),), (), "status 1"),
         warning=f"the wrong count did not end as it should, with `{WRONG_COUNT.format(3)}` and status 1",
         expects="refused, as two arguments require", passed_instead=exited_0),
    # A process id the program does not trace: init's own.
    Case("untraced-id", (PROGRAM, "1"),
         exactly((f"{AFTER_EXEC} 1",), (f"{PROBE_FAILED}{os.strerror(errno.ESRCH)}",), "status 1"),
         warning="the probe on an untraced id did not fail: this verdict proves nothing",
         expects="failed its probe, as an id it does not trace requires", passed_instead=exited_0),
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
TRACE_ME_REFUSED = (f"{TRACE_FAILED}{os.strerror(errno.EPERM)}", f"{PROBE_FAILED}{os.strerror(errno.ESRCH)}")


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


def table(builds: tuple[str, ...] = ()) -> str:
    """init's /cases; for several BUILDS, each group of cases for each
    build in turn after a line "build NAME" (a scope of 3, which cannot be
    lowered, set last for every build)."""
    if len(builds) < 2:
        return "".join(case.line() + "\n" for case in CASES)
    groups = list(dict.fromkeys(case.group for case in CASES))
    return "".join(f"build {build}\n" + "".join(case.line() + "\n" for case in CASES if case.group == group)
                   for group in groups for build in builds)
