"""What kernel-matrix installs before any cell (kernel/matrix/run.py): what the
cells its filters keep need, and nothing else."""
from __future__ import annotations

import unittest

from kernel.cli import kernel_matrix
from kernel.matrix import run as matrix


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
