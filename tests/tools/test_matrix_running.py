"""How kernel-matrix runs its cells (kernel/matrix/running.py): the cells of
one kernel and guest as one group, the groups judged longest expected
first, a group's fault its cells' no verdict, one child for a group's
builds; and the frozen request its command line makes
(kernel/matrix/request.py)."""
from __future__ import annotations

import dataclasses
import io
import json
import tempfile
import threading
import unittest
from pathlib import Path
from unittest import mock

from .test_kernel_layout import stanzas
from .test_result import FAKE_CHILD, cell as guest_cell
from kernel.cli import kernel_matrix
from kernel.debian import cache
from kernel.guests import all_builds, all_guests
from kernel.judge import result
from kernel.judge.result import Judgement
from kernel.matrix import output, planning, running
from kernel.matrix.cell import FAIL, NO_VERDICT, NOT_JUDGED, PASS, Cell

X86 = next(g for g in all_guests() if g.name == "x86_64")


class Request(unittest.TestCase):
    def test_frozen_and_typed(self) -> None:
        argv = ["--release", "bookworm", "--release", "bookworm", "--build", "amd64", "--jobs", "3", "--html", "page.html"]
        request = kernel_matrix.parse_args(argv)
        self.assertEqual((request.releases, request.guests, request.builds, request.jobs, request.html, request.command),
                         (("bookworm",), (), ("amd64",), 3, Path("page.html"), tuple(argv)))
        with self.assertRaises(dataclasses.FrozenInstanceError):
            request.timeout = 1  # type: ignore[misc]


class Groups(unittest.TestCase):
    def planned(self) -> list[Cell]:
        """bookworm's cloud kernels of x86_64 planned from the saved stanzas,
        then a host cell."""
        read = stanzas("bookworm")

        class Reader:
            def kernel_stanzas(self, release: str, arch: str) -> list[dict[str, str]]:
                return read

            def fetch_kernel(self, stanza, modules=True, read=None) -> cache.Kernel:
                return cache.Kernel(Path("/nonexistent") / stanza["Package"], stanza["Package"], stanza["Version"], "amd64",
                                      stanza["Package"].removeprefix("linux-image-"))

        class Programs:
            def get(self, build):
                return Path("/nonexistent")

        declared = next(k for k in X86.kernels if k.meta == "linux-image-cloud-amd64")
        cells = planning.Planner(Reader(), Programs(), 120).debian_cells(X86, declared, "bookworm")  # type: ignore[arg-type]
        return cells + [Cell("host", "6.1.0-59-amd64", all_builds()["amd64"], X86)]

    def test_one_group_per_kernel_and_guest(self) -> None:
        cells = self.planned()
        grouped = running.groups(cells, lambda cell: True)
        self.assertEqual([[(c.release, c.build.name) for c in group] for group in grouped],
                         [[("bookworm", "amd64"), ("bookworm", "i386")], [("host", "amd64")]])
        self.assertEqual(running.groups(cells, lambda cell: False), [[c] for c in cells])


class Scheduling(unittest.TestCase):
    def test_longest_group_first_and_its_fault(self) -> None:
        """On one thread, held until every group is in: the groups by their
        longest cell's expected seconds, a group that is all not judged
        ended as it is, a fault the no verdict of its cells still without
        one."""
        amd64 = all_builds()["amd64"]

        def made(name: str, verdict: str = "") -> Cell:
            return Cell("bookworm", name, amd64, X86, verdict=verdict)

        expected = {"first": 99.0, "short": 1.0, "long-a": 2.0, "long-b": 6.0, "middle": 4.0, "bad": 3.0, "built": 3.0}
        go = threading.Event()
        order: list[str] = []
        finished: list[str] = []

        def judge(group: list[Cell]) -> None:
            go.wait(10)
            order.append(group[0].version)
            if group[0].version == "bad":
                raise OSError(5, "Input/output error")
            for cell in group:
                cell.verdict = cell.verdict or PASS

        scheduler = running.Scheduler(1, judge, lambda cell: expected.get(cell.version, 0.0),
                                      lambda cell: finished.append(cell.version))
        built = made("built", NO_VERDICT)
        groups = [[made("first")], [made("short")], [made("long-a"), made("long-b")], [made("middle")],
                  [made("bad"), built], [made("lacking", NOT_JUDGED)]]
        for group in groups:
            scheduler.put(group)
        go.set()
        cells = scheduler.judged()
        self.assertEqual(order, ["first", "long-a", "middle", "bad", "short"])
        self.assertEqual(sorted(finished), sorted(c.version for g in groups for c in g))
        self.assertEqual(len(cells), 8)
        verdicts = {c.version: (c.verdict, c.reason) for c in cells}
        self.assertEqual(verdicts["bad"], (NO_VERDICT, "Input/output error"))
        self.assertEqual(verdicts["built"], (NO_VERDICT, ""))
        self.assertEqual(verdicts["lacking"], (NOT_JUDGED, ""))
        self.assertEqual(verdicts["long-b"], (PASS, ""))


class Sink(unittest.TestCase):
    def test_lines_above_the_status_line(self) -> None:
        """A cell's line on the cells' stream, a note on standard error,
        each with the downloads' status line cleared first and drawn again
        after it."""
        err, out = io.StringIO(), io.StringIO()
        sink = output.Progress("kernel-matrix", err, True, out)
        sink.download("http://deb.example/pool/a.deb", 2000, None, None)
        status = "\r\x1b[Kkernel-matrix: downloading a.deb 2.0 kB"
        with mock.patch("sys.stderr", err), mock.patch("sys.argv", ["kernel-matrix"]):
            sink.note("waiting\x1b[2J")
        finished = Cell("bookworm", "6.1.0-59-cloud-amd64", all_builds()["amd64"], X86, verdict=PASS, reason="\x1b[2J")
        sink.cell(finished)
        self.assertEqual(err.getvalue(), status + "\r\x1b[Kkernel-matrix: waiting\\x1b[2J\n" + status + "\r\x1b[K" + status)
        self.assertEqual(out.getvalue(), output.cell_line(finished).replace("\x1b", "\\x1b") + "\n")


class OneChildForAGroup(unittest.TestCase):
    def test_each_build_by_its_own_result(self) -> None:
        """A child given every build of the group, writing a result for
        each: its status is theirs all, each cell goes by its own."""
        with tempfile.TemporaryDirectory() as directory:
            here = Path(directory)
            (here / "work").mkdir()
            child = here / "check-kernel"
            child.write_text(FAKE_CHILD)
            child.chmod(0o755)
            (here / "status").write_text("1")
            passed = Judgement(result.PASS, cases=[result.CaseOutcome("normal", "ok")])
            failed = Judgement(result.FAIL, reason="normal: it failed", cases=[result.CaseOutcome("normal", "not ok", "it failed")])
            (here / "result.json").write_text(json.dumps({"judgements": [json.loads(passed.to_json()), json.loads(failed.to_json())]}))
            cells = [guest_cell(), guest_cell()]
            cells[1].build = all_builds()["i386"]

            judges = running.Judges(120, here / "work", None)  # type: ignore[arg-type]
            # The matrix's own judge: a kernel's guest cells in one child.
            self.assertTrue(all(judges.together(cell) for cell in cells))
            with mock.patch.object(running, "CHECK_KERNEL", child):
                judges(cells)
            argv = (here / "argv").read_text().split()
        self.assertEqual([argv[i + 1] for i, word in enumerate(argv) if word == "--build"], ["amd64", "i386"])
        self.assertEqual([(c.verdict, c.reason) for c in cells], [(PASS, ""), (FAIL, "normal: it failed")])


if __name__ == "__main__":
    unittest.main()
