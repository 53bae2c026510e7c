"""What kernel-matrix installs before any cell (kernel/matrix/run.py): what the
cells its filters keep need, and nothing else, as each layer declares it
(the builds' make/programs.py, the boots' guests), in one install made
only once its own inputs were found fit."""
from __future__ import annotations

import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kernel.cli import kernel_matrix
from kernel.make import programs
from kernel.matrix import run as matrix
from kernel.process import packages as installs


def packages(*argv: str) -> set[str]:
    return {item.split("=", 1)[1] for item in matrix.what_the_cells_need(matrix.Selection(kernel_matrix.parse_args(list(argv))))}


class Installs(unittest.TestCase):
    def test_only_what_the_kept_cells_need(self) -> None:
        base = {"cmake", "make", "g++", "libc6-dev"}
        self.assertEqual(packages("--guest", "x86_64", "--release", "bookworm", "--build", "amd64"), base | {"qemu-system-x86"})
        one_guest = packages("--guest", "arm64", "--release", "bookworm")
        self.assertIn("qemu-system-arm", one_guest)
        self.assertNotIn("qemu-system-x86", one_guest)
        self.assertNotIn("runsc", one_guest)  # the runtimes' rows are the host's
        everything = packages()
        self.assertLess(one_guest, everything)
        self.assertLessEqual(packages("--release", "host"), everything)


class OneInstall(unittest.TestCase):
    def test_a_layers_declaration_reaches_the_install(self) -> None:
        """What the builds declare is what the matrix installs for them: not
        a list of its own beside theirs."""
        declared = programs.needs
        with mock.patch.object(programs, "needs", lambda build: (*declared(build), f"cc-of-{build.name}=cc-of-{build.name}")):
            got = packages("--guest", "x86_64", "--release", "bookworm", "--build", "amd64")
        self.assertIn("cc-of-amd64", got)

    def test_nothing_installed_before_a_refused_input(self) -> None:
        """A --cache that is a file is refused before any install, and the
        run's inputs are read before its one install."""
        scratch = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (scratch / "file").write_text("")
        calls: list[tuple[str, ...]] = []
        with mock.patch.object(installs, "need", lambda *items: calls.append(items)):
            with self.assertRaises(matrix.Unavailable) as refused:
                matrix.run(kernel_matrix.parse_args(["--cache", str(scratch / "file")]), scratch)
        self.assertIn("is not a directory", str(refused.exception))
        self.assertEqual(calls, [])
