"""The tools' command lines, in process: --help, and every kind of wrong
command line refused with one line, the usage and status 2, before the
tool does anything (kernel/cli/usage.py and each tool's parser)."""
from __future__ import annotations

import contextlib
import io
import sys
import unittest
import unittest.mock
from collections.abc import Callable

from . import REPO
from kernel.cli import check_kernel, check_runtime, kernel_matrix, lava_lab, lava_local, usage

MAINS: dict[str, Callable[[list[str]], int]] = {
    "check-kernel": check_kernel.main,
    "check-runtime": check_runtime.main,
    "kernel-matrix": kernel_matrix.main,
    "lava-local": lava_local.main,
    "lava-lab": lava_lab.main,
}


def run(tool: str, argv: list[str]) -> tuple[int, str, str]:
    """The tool's exit status, standard output and standard error."""
    out, err = io.StringIO(), io.StringIO()
    # The messages' prefix is the command's name, as its script runs it.
    with (contextlib.redirect_stdout(out), contextlib.redirect_stderr(err),
          unittest.mock.patch.object(sys, "argv", [f"tools/{tool}", *argv])):
        try:
            status = MAINS[tool](argv)
        except SystemExit as exit:
            status = exit.code if isinstance(exit.code, int) else 2
    return status, out.getvalue(), err.getvalue()


def valid(option: str) -> str:
    return ", ".join(kernel_matrix.choices()[option])


REFUSED: list[tuple[str, list[str], str]] = [
    ("check-kernel", ["--bogus", "vmlinuz"], "unknown option --bogus"),
    ("check-kernel", ["--timeo", "5", "vmlinuz"], "unknown option --timeo"),
    ("check-kernel", [], "no kernel image named"),
    ("check-kernel", ["vmlinuz", "bzImage"], "one kernel image only"),
    ("check-kernel", ["--build", "sparc", "vmlinuz"], "unknown --build sparc"),
    # The option's first name, still taken.
    ("check-kernel", ["--arch", "sparc", "vmlinuz"], "unknown --arch sparc"),
    ("check-kernel", ["--timeout", "0", "vmlinuz"], "--timeout takes whole seconds"),
    ("check-kernel", ["--timeout", "1.5", "vmlinuz"], "--timeout takes whole seconds"),
    ("check-kernel", ["--format", "xml", "vmlinuz"], "unknown --format xml"),
    ("check-kernel", ["--release", "Bookworm", "vmlinuz"],
     "--release takes a Debian release's name, such as bookworm, not Bookworm"),
    ("check-runtime", ["--bogus", "--", "true"], "unknown option --bogus"),
    ("check-runtime", ["--build", "sparc", "--", "true"], "unknown --build sparc"),
    ("check-runtime", ["--timeout", "0", "--", "true"], "--timeout takes whole seconds, at least 1"),
    ("check-runtime", ["--format", "xml", "--", "true"], "unknown --format xml"),
    ("check-runtime", [], "no runtime: its command prefix follows --"),
    ("check-runtime", ["--"], "no runtime: its command prefix follows --"),
    ("kernel-matrix", ["--bogus"], "unknown option --bogus"),
    ("kernel-matrix", ["--rel", "bookworm"], "unknown option --rel"),
    ("kernel-matrix", ["extra"], "unexpected argument extra"),
    ("kernel-matrix", ["--timeout", "0"], "--timeout takes whole seconds, at least 1"),
    ("kernel-matrix", ["--timeout", "x"], "--timeout: invalid int value: 'x'"),
    ("kernel-matrix", ["--jobs", "0"], "--jobs takes a number, at least 1"),
    ("kernel-matrix", ["--format", "xml"], "unknown --format xml (valid: text, ktap)"),
    ("kernel-matrix", ["--build", "sparc"], f"unknown --build sparc (valid: {valid('build')})"),
    ("kernel-matrix", ["--guest", "sparc"], f"unknown --guest sparc (valid: {valid('guest')})"),
    ("kernel-matrix", ["--release", "potato"], f"unknown --release potato (valid: {valid('release')})"),
    ("lava-local", ["--bogus"], "unknown option --bogus"),
    ("lava-local", ["--jobs", "x"], "--jobs: invalid int value: 'x'"),
    ("lava-local", ["--write-jobs"], "--write-jobs: expected one argument"),
    ("lava-local", ["--junit"], "--junit: expected one argument"),
    ("lava-local", ["--write-jobs", "jobs", "--junit", "results.xml", "kernel"],
     "--junit is for running jobs, not with --write-jobs"),
    ("lava-lab", [], "no command given"),
    ("lava-lab", ["start"], "unknown command start"),
    ("lava-lab", ["check", "--bogus", "job.yaml"], "unknown option --bogus"),
    ("lava-lab", ["up", "--devices", "0"], "--devices takes a whole number from 1 to 999"),
    ("lava-lab", ["up", "--junit", "results.xml"], "up takes no --junit"),
    ("lava-lab", ["down", "job.yaml"], "down takes no job"),
    ("lava-lab", ["submit"], "no job given"),
]


class CommandLines(unittest.TestCase):
    def test_help_does_nothing_else(self) -> None:
        for tool in MAINS:
            self.assertTrue((REPO / "man" / f"{tool}.1").is_file())
            for option in ("--help", "-h"):
                with self.subTest(tool=tool, option=option):
                    status, out, err = run(tool, [option])
                    self.assertEqual((status, err), (0, ""))
                    self.assertTrue(out.startswith(f"usage: tools/{tool} "), out)
                    self.assertTrue(out.endswith(f"see man -l man/{tool}.1\n"), out)

    def test_a_wrong_command_line_is_one_line_and_the_usage(self) -> None:
        for tool, argv, message in REFUSED:
            with self.subTest(tool=tool, argv=argv):
                status, out, err = run(tool, argv)
                self.assertEqual((status, out), (usage.USAGE_ERROR, ""))
                first, _, rest = err.partition("\n")
                self.assertEqual(first, f"{tool}: {message}")
                self.assertTrue(rest.startswith(f"usage: tools/{tool} "), err)


class PlainMessages(unittest.TestCase):
    def test_argparse_in_the_tools_words(self) -> None:
        rows = [
            ("unrecognized arguments: --bogus", "unknown option --bogus"),
            ("unrecognized arguments: extra more", "unexpected argument extra"),
            ("argument --format: invalid choice: 'xml' (choose from 'text', 'ktap')", "unknown --format xml (valid: text, ktap)"),
            ("argument --jobs/-j: invalid choice: 'x' (choose from '1', '2')", "unknown --jobs x (valid: 1, 2)"),
            ("argument --jobs: invalid int value: 'x'", "--jobs: invalid int value: 'x'"),
            ("the following arguments are required: JOB", "the following arguments are required: JOB"),
        ]
        for message, plain in rows:
            with self.subTest(message=message):
                self.assertEqual(usage.plain_message(message), plain)

    def test_a_repeatable_choice(self) -> None:
        parser = usage.Parser("kernel-matrix")
        self.assertEqual(usage.repeatable_choice(parser, ["b", "a", "b"], "--build", ["a", "b"]), ["b", "a"])
        self.assertEqual(usage.repeatable_choice(parser, None, "--build", ["a"]), [])
        with self.assertRaisesRegex(usage.UsageError, r"^unknown --build c \(valid: a, b\)$"):
            usage.repeatable_choice(parser, ["a", "c"], "--build", ["a", "b"])
