"""What kernel-matrix prints and writes (kernel/matrix/output.py): the line
per cell, the tables, the reasons, KTAP and the HTML page, for a few cells
of each verdict."""
from __future__ import annotations

import dataclasses
import html.parser
import unittest

from . import fixture
from kernel.matrix import output as matrix_output
from kernel.guests import Build, Guest, all_guests
from kernel.matrix.cell import Cell
from kernel.judge.result import CaseOutcome, Judgement

GUESTS = {guest.name: guest for guest in all_guests()}
SUBTESTS = ["KTAP version 1", "1..1", "# normal: ended with status 1", "not ok 1 normal"]
# The failing cell's check, as check-kernel's result gives it.
FAILED = Judgement("fail", "normal: ended with status 1", build="i386", cases=[
    CaseOutcome("normal", "not ok", "ended with status 1", "/bin/trace-survival-check", ["execing /bin/trace-survival-check 89"],
                [], "status 1"),
    CaseOutcome("wrong-count", "ok", "", "/bin/trace-survival-check a b", ["whats with the 3 arguments"], [], "status 1")])


def build(guest: Guest, name: str) -> Build:
    return next(b for b in guest.builds if b.name == name)


def cell(release: str, guest: Guest | str, version: str, build_name: str, package_version: str = "", **fields: object) -> Cell:
    declared = GUESTS[guest] if isinstance(guest, str) else guest
    return Cell(release, version, build(declared, build_name), declared, package_version, **fields)  # type: ignore[arg-type]


def cells() -> list[Cell]:
    x86 = "6.1.0-59-cloud-amd64"
    return [
        cell("bookworm", "x86_64", x86, "amd64", "6.1.195-1", verdict="pass", seconds=4.25),
        cell("bookworm", "x86_64", x86, "i386", "6.1.195-1", verdict="fail", seconds=5.0,
             reason="normal: ended with status 1", subtests=SUBTESTS, result=FAILED),
        cell("bookworm", "x86_64", x86, "x32", "6.1.195-1", verdict="no verdict", seconds=120.0,
             reason="the guest did not reach init", output=["[    0.000000] Linux version 6.1.0-59-cloud-amd64", "<panic & halt>"]),
        cell("trixie", "x86_64", "cloud-amd64", "amd64", verdict="not judged",
             reason="trixie has no linux-image-cloud-amd64 for amd64"),
        cell("bookworm", "arm64", "6.1.0-59-cloud-arm64", "arm64", "6.1.195-1", verdict="pass", seconds=9.5, note="booted twice"),
        cell("host", "x86_64", "7.3.0-1-amd64", "amd64", verdict="pass", seconds=0.3),
    ]


class Text(unittest.TestCase):
    def test_lines_tables_reasons_and_summary(self) -> None:
        run = cells()
        printed = ([matrix_output.cell_line(c) for c in run] + [""] + matrix_output.table(run) + [""]
                   + matrix_output.reasons(run) + [matrix_output.summary(run, 130.04)])
        self.assertEqual("\n".join(printed) + "\n", fixture("matrix.txt"))

    def test_ktap(self) -> None:
        self.assertEqual("\n".join(matrix_output.ktap(cells(), 130.04)) + "\n", fixture("matrix.ktap"))

    def test_the_builds_that_do_not_fit_go_into_a_table_of_their_own(self) -> None:
        x86 = GUESTS["x86_64"]
        many = tuple(dataclasses.replace(x86.builds[0], name=f"build{n}") for n in range(7))
        guest = dataclasses.replace(x86, builds=many)
        long_kernel = "6.12.38+deb13-cloud-amd64-with-a-name-longer-than-the-room-left"
        run = [Cell("trixie", long_kernel, b, guest, verdict="pass") for b in reversed(many)]
        lines = matrix_output.table(run)
        self.assertEqual([line for line in lines if line.endswith(":")], ["x86_64 guest:", "x86_64 guest, more builds:"])
        # In the declaration's order, whatever the order the cells ended in.
        self.assertIn("| build0     | build1     | build2     | build3     |", lines[1])
        self.assertIn("| build4     | build5     | build6     |", lines[6])
        self.assertTrue(all(len(line) <= matrix_output.WIDTH for line in lines), lines)
        self.assertIn("| trixie  | 6.12.38+deb13-cloud-amd64-with-a-~ |", lines[3])

    def test_counts(self) -> None:
        self.assertEqual(matrix_output.counts(cells()), {"pass": 3, "known": 0, "fail": 1, "no verdict": 1, "not judged": 1})
        self.assertEqual(matrix_output.summary([], 0.0), "0 passed, 0 known, 0 failed, 0 no verdict, 0 not judged in 0.0 s (slowest cell 0.0 s)")


class Page(html.parser.HTMLParser):
    """The page's elements, and the text within each element that has an
    id ("#ID"), or else within each kind of element, as a browser reads them."""

    VOID = {"meta", "br", "hr", "img", "link", "input"}

    def __init__(self) -> None:
        super().__init__()
        self.tags: list[tuple[str, dict[str, str | None]]] = []
        self.text: dict[str, str] = {}
        self._open: list[tuple[str, str]] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.tags.append((tag, dict(attrs)))
        if tag not in self.VOID:
            element_id = dict(attrs).get("id")
            self._open.append((tag, f"#{element_id}" if element_id else tag))

    def handle_endtag(self, tag: str) -> None:
        while self._open and self._open.pop()[0] != tag:
            pass

    def handle_data(self, data: str) -> None:
        for key in {key for _, key in self._open}:
            self.text[key] = self.text.get(key, "") + data

    def cells(self) -> list[dict[str, str | None]]:
        return [attrs for _, attrs in self.tags if (attrs.get("class") or "").startswith("cell ")]


class Html(unittest.TestCase):
    def setUp(self) -> None:
        self.document = matrix_output.page(cells(), 130.04, ["kernel-matrix: 2 downloads <from cache>"], title="kernels & builds")
        self.page = Page()
        self.page.feed(self.document)
        self.page.close()

    def test_one_self_contained_page(self) -> None:
        self.assertTrue(self.document.startswith("<!DOCTYPE html>\n"))
        tags = {tag for tag, _ in self.page.tags}
        self.assertNotIn("script", tags)
        self.assertNotIn("link", tags)
        self.assertFalse([attrs for _, attrs in self.page.tags if "src" in attrs])
        # Its links go to its own elements only.
        ids = {attrs["id"] for _, attrs in self.page.tags if attrs.get("id")}
        links = [attrs["href"] or "" for _, attrs in self.page.tags if "href" in attrs]
        self.assertTrue(links)
        self.assertEqual([link for link in links if not link.startswith("#") or link[1:] not in ids], [])
        self.assertEqual(self.page.text["title"], "kernels & builds")
        self.assertEqual(self.page.text["#summary"], matrix_output.summary(cells(), 130.04))
        self.assertIn("kernel-matrix: 2 downloads <from cache>", self.page.text["li"])

    def test_a_table_per_guest_and_a_cell_per_build(self) -> None:
        tables = [attrs.get("data-guest") for tag, attrs in self.page.tags if tag == "table"]
        self.assertEqual(tables, ["x86_64", "arm64"])
        self.assertEqual([c["class"] for c in self.page.cells()],
                         ["cell pass", "cell fail", "cell no-verdict", "cell not-judged", "cell pass", "cell pass"])
        ids = [c["id"] for c in self.page.cells()]
        self.assertEqual(len(set(ids)), len(ids))
        self.assertEqual(ids[0], "bookworm-x86_64-6.1.0-59-cloud-amd64-amd64")

    def test_each_cell_says_why_and_links_its_log(self) -> None:
        by_id = {key.removeprefix("#"): text for key, text in self.page.text.items() if key.startswith("#")}
        failed = by_id["bookworm-x86_64-6.1.0-59-cloud-amd64-i386"]
        self.assertIn("fail 5.0 s", failed)
        self.assertIn("normal: ended with status 1", failed)
        log = by_id["bookworm-x86_64-6.1.0-59-cloud-amd64-i386-log"]
        self.assertIn("bookworm x86_64 6.1.0-59-cloud-amd64 6.1.195-1, i386 build", log)
        self.assertIn("\n".join(SUBTESTS), log)
        # The console log, where a cell has no KTAP of its own, as it was.
        self.assertIn("<panic & halt>", by_id["bookworm-x86_64-6.1.0-59-cloud-amd64-x32-log"])
        self.assertIn("booted twice", by_id["bookworm-arm64-6.1.0-59-cloud-arm64-arm64"])
        self.assertEqual(by_id["host-x86_64-7.3.0-1-amd64-amd64"], "pass 0.3 s")
        self.assertNotIn("host-x86_64-7.3.0-1-amd64-amd64-log", by_id)
        hover = {c["id"]: c["title"] for c in self.page.cells()}
        self.assertEqual(hover["bookworm-x86_64-6.1.0-59-cloud-amd64-x32"],
                         "bookworm x86_64 6.1.0-59-cloud-amd64 x32: no verdict, 120.0 s: the guest did not reach init")
