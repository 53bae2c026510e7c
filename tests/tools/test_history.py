"""What the matrix remembers of its runs (kernel/matrix/history.py): what changed
between two runs' cells (test_data/history-*.cells), every change of a
verdict, the cells only one run has, the block and the closing line that
say it, and the database: a run kept and found again with its seconds and
cases, its time in UTC, --since's choices (by default the newest run with
the same cells), a file of the first schema brought up to this one, two
runs keeping theirs at once, a file that is no history."""
from __future__ import annotations

import dataclasses
import sqlite3
import tempfile
import threading
import unittest
from pathlib import Path

from . import fixture
from kernel.matrix import history
from kernel.matrix.cell import VERDICTS


def cells(name: str) -> list[history.Recorded]:
    """A fixture's cells: release guest flavour build kernel
    package-version verdict [reason], "-" for an empty field."""
    read = []
    for line in fixture(name).splitlines():
        if line.startswith("#") or not line.strip():
            continue
        fields = line.split(" ", 7)
        fields[6] = fields[6].replace("-", " ")
        release, guest, flavour, build, kernel, package_version, verdict = ("" if f == "-" else f for f in fields[:7])
        read.append(history.Recorded(release, guest, flavour, build, kernel, package_version, verdict,
                                     fields[7] if len(fields) > 7 else ""))
    return read


BEFORE, NOW = cells("history-before.cells"), cells("history-now.cells")
RUN = history.Run(7, "2025-12-24 07:30:12")


class CompareTest(unittest.TestCase):
    def test_changes(self):
        """How many cells the runs share and which only one has; a new
        kernel once per row, whatever its builds; then each cell whose
        verdict changed, whatever it was and became. A cell whose verdict
        stayed is no change."""
        self.assertEqual(history.block(history.compare(BEFORE, NOW), RUN, history.shared(BEFORE, NOW)), [
            "since run 7 (2025-12-24 07:30:12):",
            "  12 cells in common",
            "  only in this run: forky x86_64 cloud-amd64 amd64",
            "  only in run 7 (2025-12-24 07:30:12): experimental s390x s390x s390x",
            "  new kernel: bookworm x86_64 cloud-amd64: 6.1.194-1 -> 6.1.195-1",
            "  new kernel: sid x86_64 cloud-amd64: 7.2.12-1 -> 7.2.13-1",
            "  new kernel: host x86_64: 6.1.0-41-amd64 -> 6.1.0-42-amd64",
            "  new failure: bookworm x86_64 cloud-amd64 i386: 6.1.195-1, fail (was pass with 6.1.194-1): normal: ended with status 1",
            "  fixed: sid x86_64 cloud-amd64 amd64: 7.2.13-1, pass (was fail with 7.2.12-1)",
            "  newly without a verdict: sid arm64 cloud-arm64 arm64: 7.2.12-1, no verdict (was pass): the guest did not finish within 120 s",
            "  new failure: runtime x86_64 strace amd64: strace, fail (was pass)",
            "  now judged: trixie arm64 cloud-arm64 arm64: 6.12.57-1, pass (was no verdict)",
            "  new failure: trixie x86_64 cloud-amd64 amd64: 6.12.57-1, fail (was no verdict): normal: ended with status 1",
            "  fixed: runtime x86_64 proot amd64: proot, known (was fail)",
            "  verdict changed: runtime x86_64 bubblewrap amd64: bubblewrap, not judged (was pass): no runtime bwrap",
        ])

    def test_every_change_of_verdict(self):
        verdicts = VERDICTS
        for was in verdicts:
            for now in verdicts:
                with self.subTest(was=was, now=now):
                    kind = history.change_of(was, now)
                    self.assertEqual(kind is None, was == now)
        self.assertEqual(history.change_of("no verdict", "pass"), history.NOW_JUDGED)
        self.assertEqual(history.change_of("no verdict", "fail"), history.NEW_FAILURE)

    def test_shared_cells(self):
        """Named when the runs differ, or when the run was named; none in
        common said so; many only-in cells named in part."""
        same = history.shared(BEFORE, BEFORE)
        self.assertEqual(history.block([], RUN, same), ["since run 7 (2025-12-24 07:30:12): nothing changed"])
        self.assertEqual(history.block([], RUN, same, named=True),
                         ["since run 7 (2025-12-24 07:30:12):", "  13 cells in common", "  nothing changed"])
        host = [c for c in BEFORE if c.release == "host"]
        others = [c for c in NOW if c.release == "bookworm"]
        apart = history.shared(host, others)
        self.assertEqual(history.block(history.compare(host, others), RUN, apart, named=True), [
            "since run 7 (2025-12-24 07:30:12): no cell in common",
            "  only in this run: bookworm x86_64 cloud-amd64 amd64, bookworm x86_64 cloud-amd64 i386",
            "  only in run 7 (2025-12-24 07:30:12): host x86_64 amd64"])
        self.assertEqual(history.closing([], RUN, apart), "; since run 7 (2025-12-24 07:30:12): no cell in common")
        many = [dataclasses.replace(host[0], build=f"b{n}") for n in range(25)]
        self.assertTrue(history.block([], RUN, history.shared([], many))[1].endswith("b19 and 5 more"))

    def test_closing(self):
        rows = [
            (history.compare(BEFORE, NOW), RUN,
             "; since run 7 (2025-12-24 07:30:12): 3 new kernels, 3 new failures, 2 fixed, 1 now judged, 1 newly without a verdict, "
             "1 verdict changed"),
            (history.compare(BEFORE, BEFORE), RUN, "; since run 7 (2025-12-24 07:30:12): 0 new kernels, 0 new failures, 0 fixed"),
            # One of a kind is said in the singular.
            ([next(c for c in history.compare(BEFORE, NOW) if c.kind == kind) for kind in (history.NEW_KERNEL, history.NEW_FAILURE)],
             RUN, "; since run 7 (2025-12-24 07:30:12): 1 new kernel, 1 new failure, 0 fixed"),
            (None, None, "; no earlier run to compare with"),
            ([], history.Run(3, "2025-12-01 10:00:00", "ci.sqlite3"), "; since run 3 (2025-12-01 10:00:00, ci.sqlite3): 0 new kernels, 0 new failures, 0 fixed"),
        ]
        for changes, since, said in rows:
            with self.subTest(said=said):
                self.assertEqual(history.closing(changes, since), said)
        self.assertEqual(history.block([], RUN), ["since run 7 (2025-12-24 07:30:12): nothing changed"])


class DatabaseTest(unittest.TestCase):
    def setUp(self):
        self.root = Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.path = self.root / history.FILE

    def test_kept_and_found_again(self):
        own = history.History(self.path)
        self.addCleanup(own.close)
        keys = {c.key for c in NOW}
        self.assertIsNone(own.latest(keys), "a first run has nothing to compare with")
        timed = [dataclasses.replace(BEFORE[0], seconds=4.25, cases=(("normal", "ok", ""), ("yama-0-root", "skip", "no Yama")))] + BEFORE[1:]
        whole = history.filters([], [], [])
        first = own.record("", timed, whole)
        other = own.record("--release host", [c for c in NOW if c.release == "host"], history.filters(["host"], [], []))
        self.assertEqual(own.cells(first.id), timed)
        self.assertRegex(first.started, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(own.run(first.id), first)
        self.assertEqual(sqlite3.connect(self.path).execute("PRAGMA user_version").fetchone()[0], history.VERSION)
        # By default, the newest run with the same cells: the same filters,
        # whatever ran between; a run whose filters are not known, by its cells.
        self.assertEqual(history.since(own, None, keys, whole), (own, first))
        self.assertEqual(history.since(own, None, keys, history.filters(["host"], [], [])), (own, other))
        self.assertEqual(history.since(own, None, {c.key for c in timed}), (own, first))
        self.assertEqual(history.since(own, None, keys, history.filters(["sid"], [], [])), (own, None))
        self.assertEqual(history.since(own, str(first.id), keys), (own, first))
        with self.assertRaisesRegex(history.HistoryError, "has no run 99"):
            history.since(own, "99", keys)

    def test_a_history_of_the_first_schema(self):
        """A file of version 0 (local times, no seconds, no cases): read as
        it is, and brought up to this version when opened for writing, its
        runs' times in UTC."""
        old = sqlite3.connect(self.path)
        old.executescript(fixture("history-v0.sql"))
        old.close()
        read = history.History(self.path, read_only=True)
        self.assertEqual(read.version, 0)
        self.assertEqual(read.run(1), history.Run(1, history.utc("2025-12-24 07:30:12")))
        self.assertEqual([c.verdict for c in read.cells(1)], ["pass", "fail"])
        read.close()
        own = history.History(self.path)
        self.addCleanup(own.close)
        self.assertEqual(own.version, history.VERSION)
        self.assertEqual(own.run(1).started, history.utc("2025-12-24 07:30:12"))
        self.assertRegex(own.run(1).started, r"Z$")
        self.assertEqual([(c.seconds, c.cases) for c in own.cells(1)], [(0.0, ()), (0.0, ())])
        # Its runs kept no filters: found again by their cells.
        keys = {c.key for c in own.cells(1)}
        self.assertEqual(history.since(own, None, keys, history.filters([], [], [])), (own, own.run(1)))
        added = own.record("", own.cells(1), history.filters([], [], []))
        self.assertEqual(own.cells(added.id), own.cells(1))
        # A kernel-matrix of version 0 sharing the cache keeps its runs in
        # it as it always did; they are read as its own.
        older = sqlite3.connect(self.path)
        with older:
            number = older.execute("INSERT INTO runs (started, arguments) VALUES (?, ?)", ("2026-01-01 10:00:00", "")).lastrowid
            older.execute("INSERT OR REPLACE INTO cells VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)", (number, *own.cells(1)[0].key, "k", "1", "pass", ""))
        older.close()
        self.assertEqual(own.run(number).started, history.utc("2026-01-01 10:00:00"))
        self.assertEqual([(c.verdict, c.seconds) for c in own.cells(number)], [("pass", 0.0)])
        newer = self.root / "newer.sqlite3"
        sqlite3.connect(newer).execute(f"PRAGMA user_version = {history.VERSION + 1}")
        with self.assertRaisesRegex(history.HistoryError, "newer than this kernel-matrix"):
            history.History(newer)

    def test_since_another_file(self):
        elsewhere = self.root / "ci.sqlite3"
        kept = history.History(elsewhere)
        run = kept.record("", BEFORE)
        kept.close()
        own = history.History(self.path)
        self.addCleanup(own.close)
        where, found = history.since(own, str(elsewhere), {c.key for c in NOW})
        self.assertEqual((found.id, found.where), (run.id, str(elsewhere)))
        self.assertEqual(where.cells(found.id), BEFORE)
        where.close()
        not_one = self.root / "not-a-history"
        not_one.write_text("cells\n")
        empty = self.root / "empty.sqlite3"
        sqlite3.connect(empty).close()
        for path, said in ((not_one, "is not a history of kernel-matrix runs"), (empty, "is not a history of kernel-matrix runs"),
                           (self.root / "missing", "no such file")):
            with self.subTest(path=path.name):
                with self.assertRaisesRegex(history.HistoryError, said):
                    history.since(own, str(path), set())

    def test_two_runs_at_once(self):
        """Two runs keeping theirs on one file at once: both are kept,
        whole."""
        history.History(self.path).close()
        errors: list[BaseException] = []

        def keep(cells: list[history.Recorded]) -> None:
            try:
                kept = history.History(self.path)
                for _ in range(20):
                    kept.record("", cells)
                kept.close()
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        threads = [threading.Thread(target=keep, args=(run,)) for run in (BEFORE, NOW)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(errors, [])
        own = history.History(self.path)
        self.addCleanup(own.close)
        counted = own._query("SELECT COUNT(*) FROM runs", ())[0][0]
        self.assertEqual(counted, 40)
        for number in range(1, 41):
            self.assertIn(own.cells(number), (BEFORE, NOW))


if __name__ == "__main__":
    unittest.main()
