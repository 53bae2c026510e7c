"""The LAVA test definition (lava/trace-survival-check.yaml), written from
the table of cases (judge/cases.py): each case that changes nothing of the
device's (no Yama scope, no user of its own) is a step that runs the
program with the case's arguments and compares its standard output, its
standard error and its exit status with what the table expects, exactly
as check-kernel's guest judges them. The jobs carry this text inline; the
file in lava/ is the same text, for a job that names it by git or URL
(tests/tools/test_lava_job.py holds the file to it)."""
from __future__ import annotations

import shlex

from ..judge import cases

HEADER = """\
# Written from the table of cases (tools/kernel/judge/cases.py) by
# tools/kernel/lava/definition.py: a case's expectation is changed there.
# The check's cases that change nothing of the device's (no Yama scope, no
# user of its own) on the device under test, each reported as a LAVA test
# case (pass or fail) with lava-test-case. PROGRAM, in the test
# shell's environment, is the static build of trace-survival-check for the
# device's architecture: a bare name is looked up through PATH (the ramdisk
# of tools/lava-local's jobs carries it as /bin/trace-survival-check, its
# default here). A job sets it in its `environment`, which the dispatcher
# exports to the test shell (tools/lava-local's jobs do), or, with this
# file from git or a URL, in the definition entry's `parameters`. Output
# is compared exactly: standard output, standard error and the exit status.
# No params: lava-server refuses them in a job's inline definition, and
# LAVA's strict schema refuses parameters on an inline entry.
"""

PRELUDE = """\
metadata:
  format: Lava-Test Test Definition 1.0
  name: trace-survival-check
  description: "Does a ptrace link survive an exec from a secondary thread? The normal check, a wrong argument count and an untraced id"
  os:
    - debian
    - oe
  scope:
    - functional
  devices:
    - qemu

run:
  steps:
    - |
      PROGRAM=${PROGRAM:-trace-survival-check}
      TSC_DIR=$(mktemp -d)
      # tsc_run ARGS...: runs the program, keeping what it printed and its
      # status; `id` is the child's id from the "after exec" line. The
      # test shell runs with set -e, hence the || for a status that is not 0.
      tsc_run() {
        tsc_status=0
        "$PROGRAM" "$@" >"$TSC_DIR/out" 2>"$TSC_DIR/err" || tsc_status=$?
        id=$(sed -n 's/^after exec, pid is \\([0-9][0-9]*\\)$/\\1/p' "$TSC_DIR/out" | head -n 1)
      }
      # tsc_want STREAM FORMAT ARGS...: what STREAM (out or err) must hold.
      tsc_want() {
        tsc_stream=$1
        shift
        # shellcheck disable=SC2059
        printf "$@" >"$TSC_DIR/want-$tsc_stream"
      }
      # tsc_judge NAME STATUS: pass when the status and both streams are
      # exactly what was wanted; otherwise shows both sides. The program
      # ends with 0 or 1: any other status (126 and 127 when it could not
      # be executed, 128 and up when a signal ended it) is no verdict of
      # its own, reported as unknown, never as fail.
      tsc_judge() {
        if [ "$tsc_status" != 0 ] && [ "$tsc_status" != 1 ]; then
          echo "$1: no verdict: the program ended with status $tsc_status, neither 0 nor 1"
          lava-test-case "$1" --result unknown
        elif [ "$tsc_status" = "$2" ] && cmp -s "$TSC_DIR/out" "$TSC_DIR/want-out" &&
          cmp -s "$TSC_DIR/err" "$TSC_DIR/want-err"; then
          lava-test-case "$1" --result pass
        else
          for tsc_stream in out err; do
            sed "s/^/$1: wanted std$tsc_stream: /" "$TSC_DIR/want-$tsc_stream"
            sed "s/^/$1: got std$tsc_stream: /" "$TSC_DIR/$tsc_stream"
          done
          echo "$1: wanted status $2, got $tsc_status"
          lava-test-case "$1" --result fail
        fi
      }
"""


def _shell_quoted(text: str) -> str:
    return shlex.quote(text)


def _printf_format(lines: tuple[str, ...]) -> str:
    """printf's format that prints LINES as they are, each with its newline."""
    return _shell_quoted("".join(line.replace("\\", "\\\\").replace("%", "%%") + "\\n" for line in lines))


def _want(stream: str, judge: cases.Judge) -> str:
    if isinstance(judge, cases.Progress) and stream == "out":
        # The child's id, which only the run knows: the definition's $id,
        # read from its "after exec" line.
        return f"tsc_want out '{cases.EXECING} %s %s\\n{cases.AFTER_EXEC} %s\\n' \"$PROGRAM\" \"$id\" \"$id\""
    if isinstance(judge, cases.Exactly) and stream == "out":
        return f"tsc_want out {_printf_format(judge.stdout)}"
    assert isinstance(judge, (cases.Exactly, cases.Progress))
    return f"tsc_want err {_printf_format(judge.stderr)}"


def _status(judge: cases.Judge) -> str:
    assert isinstance(judge, (cases.Exactly, cases.Progress))
    tag, _, status = judge.end.partition(" ")
    if tag != "status":
        raise ValueError(f"a case of the definition ends with an exit status, not {judge.end}")
    return status


def plain_cases() -> tuple[cases.Case, ...]:
    """The cases the definition runs: those with no step before the exec."""
    return tuple(case for case in cases.CASES if not case.setup)


def step(case: cases.Case) -> str:
    arguments = "".join(f" {_shell_quoted(argument)}" for argument in case.argv[1:])
    lines = [f"# {case.name}: it should have {case.expects}.", f"tsc_run{arguments}",
             _want("out", case.judge), _want("err", case.judge), f"tsc_judge {case.name} {_status(case.judge)}"]
    return "    - |\n" + "".join(f"      {line}\n" for line in lines)


def text() -> str:
    """The whole test definition, as lava/trace-survival-check.yaml holds it."""
    return HEADER + PRELUDE + "".join(step(case) for case in plain_cases()) + "    - rm -rf \"$TSC_DIR\"\n"
