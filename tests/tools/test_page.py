"""The matrix's page (kernel/matrix/output.py, page) answers why without a
click: each cell's reason or note shown, and whole on hover; the reasons
of the text output, each linked to its cells; blank cells said why; a
row per runtime with the builds it runs; a link to every cell and log."""
from __future__ import annotations

import unittest

from kernel.matrix import output as matrix_output
from . import test_known
from .test_matrix_output import Page, cell, cells


class Runtimes(unittest.TestCase):
    def setUp(self) -> None:
        self.cells = cells() + test_known.cells()
        self.page = Page()
        self.page.feed(matrix_output.page(self.cells, 12.0, []))
        self.page.close()

    def rows(self) -> list[list[tuple[str, dict[str, str | None]]]]:
        """The runtime table's rows, each its elements in order."""
        rows: list[list[tuple[str, dict[str, str | None]]]] = []
        inside = False
        for tag, attrs in self.page.tags:
            if tag == "table":
                inside = attrs.get("class") == "runtimes"
            elif inside and tag == "tr":
                rows.append([])
            elif inside and rows:
                rows[-1].append((tag, attrs))
        return rows[1:]  # the head's row aside

    def test_a_row_per_runtime_and_a_cell_per_build_it_runs(self) -> None:
        runtime_ids = [[attrs["id"] for _, attrs in row if (attrs.get("class") or "").startswith("cell ")] for row in self.rows()]
        self.assertEqual(runtime_ids, [["runtime-x86_64-gvisor-ptrace-amd64"], ["runtime-x86_64-gvisor-kvm-amd64"],
                                       ["runtime-x86_64-proot-amd64"], ["runtime-x86_64-bubblewrap-amd64"],
                                       ["runtime-x86_64-strace-amd64"],
                                       ["runtime-x86_64-qemu-user-arm64-arm64", "runtime-x86_64-qemu-user-armhf-armhf"]])
        by_id = {c["id"]: c for c in self.page.cells()}
        self.assertEqual(by_id["runtime-x86_64-proot-amd64"]["class"], "cell known")
        self.assertEqual(by_id["runtime-x86_64-strace-amd64"]["class"], "cell fail news")
        self.assertEqual(self.page.text["#runtime-x86_64-qemu-user-armhf-armhf"], "armhf known: no ptrace 1.4 s log")
        self.assertEqual(self.page.text["#runtime-x86_64-strace-amd64"], "amd64 news: pass 1.5 s")
        # The known outcome's why, once for the row's builds that share it.
        self.assertEqual(self.page.text["td"].count("no ptrace, as known: qemu-user emulates no ptrace at all (ENOSYS)"), 1)
        # The guests' grids hold no runtime.
        self.assertNotIn("runtime", {attrs.get("data-guest") for tag, attrs in self.page.tags if tag == "table"})

    def test_every_reason_of_the_text_output_linked_to_its_cells(self) -> None:
        items = self.page.text["ul"]
        for line, row in matrix_output.reason_groups(self.cells):
            self.assertIn(line, items)
        links = [attrs["href"] for tag, attrs in self.page.tags if tag == "a" and attrs.get("href")]
        self.assertIn("#runtime-x86_64-qemu-user-arm64-arm64", links)
        # Each cell links to itself, and to its log where it has one.
        for attrs in self.page.cells():
            self.assertIn(f"#{attrs['id']}", links)
        self.assertIn("#runtime-x86_64-proot-amd64-log", links)
        self.assertIn("hang, as known: proot kills", self.page.text["#runtime-x86_64-proot-amd64-log"])

    def test_a_blank_cell_says_why(self) -> None:
        run = [cell("bookworm", "x86_64", "6.1.0-59-cloud-amd64", "amd64", verdict="pass"),
               cell("bookworm", "x86_64", "6.1.0-59-amd64", "x32", verdict="pass")]
        page = Page()
        page.feed(matrix_output.page(run, 1.0, []))
        blanks = [attrs["title"] for tag, attrs in page.tags if tag == "td" and attrs.get("class") == "blank"]
        self.assertEqual(blanks, ["6.1.0-59-cloud-amd64 has no x32 cell: it is judged with amd64 only, as its declaration names",
                                  "6.1.0-59-amd64 has no amd64 cell: it is judged with x32 only, as its declaration names"])
        self.assertIn("judged with x32 only", page.text["td"])


if __name__ == "__main__":
    unittest.main()
