"""The matrix's page (kernel/matrix/output.py, page) answers why without a
click: each cell's reason or note shown, and whole on hover; the reasons
of the text output, each linked to its cells; blank cells said why; a
row per runtime with the builds it runs; a link to every cell and log;
its colours and counts from the same cells (a news cell a failure, drawn
as one with a mark of its own); a kernel that panicked, then passed on its
second boot, marked so, the panic's lines in its log."""
from __future__ import annotations

import re
import unittest

from kernel.judge.result import PASS, Judgement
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


class ColoursAndCounts(unittest.TestCase):
    def setUp(self) -> None:
        self.cells = cells() + test_known.cells()
        self.document = matrix_output.page(self.cells, 12.0, [])
        self.page = Page()
        self.page.feed(self.document)
        self.page.close()

    def background(self, selector: str) -> str:
        found = re.search(rf"^{re.escape(selector)}[ ,][^{{]*\{{ background: ([^;]+);", self.document, re.M)
        assert found, selector
        return found[1]

    def test_news_is_a_failure_with_its_own_mark(self) -> None:
        self.assertIn(matrix_output.COLOURS[matrix_output.FAIL], self.background(".news"))
        self.assertNotEqual(self.background(".news"), self.background(".fail"))
        news = [c for c in self.page.cells() if "news" in (c["class"] or "").split()]
        self.assertEqual([(c["id"], c["data-verdict"]) for c in news], [("runtime-x86_64-strace-amd64", "fail")])

    def test_the_legend_counts_what_the_summary_counts(self) -> None:
        shown = re.search(r'<p class="legend">(.*?)</p>', self.document)
        assert shown
        legend = dict(re.findall(r">([a-z ]+): (\d+)<", shown[1]))
        summary = matrix_output.counts(self.cells)
        drawn = {kind: count for kind, _, count in matrix_output.legend(self.cells)}
        self.assertEqual(drawn["fail"] + drawn["news"], summary["fail"])
        for verdict in ("pass", "known", "no verdict", "not judged"):
            self.assertEqual(drawn[verdict], summary[verdict], verdict)
        self.assertEqual({kind: int(count) for kind, count in legend.items()}, drawn)
        self.assertEqual(drawn["news"], 1)
        self.assertIn(f"{summary['fail']} failed", self.page.text["#summary"])


class BootedAgain(unittest.TestCase):
    def test_a_panic_then_a_pass(self) -> None:
        panic = "kernel panic: Attempted to kill init! exitcode=0x0000000b"
        result = Judgement(PASS, boots=2, booted_again=panic,
                           first_boot=["------------[ cut here ]------------", "Call Trace:", " do_exit+0x1/0x2",
                                       "Kernel panic - not syncing: Attempted to kill init! exitcode=0x0000000b"])
        again = cell("bookworm", "x86_64", "6.1.0-59-cloud-amd64", "amd64", "6.1.195-1", verdict="pass", seconds=9.0, result=result,
                     note=f"the guest did not reach init ({panic}); booted again")
        page = Page()
        page.feed(matrix_output.page([again], 9.0, []))
        page.close()
        anchor = "#bookworm-x86_64-6.1.0-59-cloud-amd64-amd64"
        self.assertIn("booted again", page.text[anchor])
        self.assertIn(f"{anchor}-log", [attrs.get("href") for tag, attrs in page.tags if tag == "a"])
        log = page.text[f"{anchor}-log"]
        self.assertIn("The first boot did not count (kernel panic: Attempted to kill init!", log)
        self.assertIn("Call Trace:\n do_exit+0x1/0x2\nKernel panic - not syncing", log)
        plain = cell("bookworm", "x86_64", "6.1.0-59-cloud-amd64", "i386", "6.1.195-1", verdict="pass", result=Judgement(PASS))
        self.assertNotIn("booted again", matrix_output.page([plain], 1.0, []))


if __name__ == "__main__":
    unittest.main()
