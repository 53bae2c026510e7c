"""What the matrix remembers of its runs (kernel/matrix/history.py): what changed
between two runs' cells (test_data/history-*.cells), the block and the
closing line that say it, and the database: a run kept and found again,
--since's choices, two runs keeping theirs at once, a file that is no
history."""
from __future__ import annotations

import sqlite3
import tempfile
import threading
import unittest
from pathlib import Path

from . import fixture
from kernel.matrix import history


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
        """A new kernel once per row, whatever its builds; then each cell
        that newly fails, is fixed, or newly has no verdict. A cell only
        one run has, or whose verdict stayed, is no change."""
        self.assertEqual(history.block(history.compare(BEFORE, NOW), RUN), [
            "since run 7 (2025-12-24 07:30:12):",
            "  new kernel: bookworm x86_64 cloud-amd64: 6.1.194-1 -> 6.1.195-1",
            "  new kernel: sid x86_64 cloud-amd64: 7.2.12-1 -> 7.2.13-1",
            "  new kernel: host x86_64: 6.1.0-41-amd64 -> 6.1.0-42-amd64",
            "  new failure: bookworm x86_64 cloud-amd64 i386: 6.1.195-1, fail (was pass with 6.1.194-1): normal: ended with status 1",
            "  fixed: sid x86_64 cloud-amd64 amd64: 7.2.13-1, pass (was fail with 7.2.12-1)",
            "  newly without a verdict: sid arm64 cloud-arm64 arm64: 7.2.12-1, no verdict (was pass): the guest did not finish within 120 s",
            "  new failure: runtime x86_64 strace amd64: strace, fail (was pass)",
        ])

    def test_closing(self):
        rows = [
            (history.compare(BEFORE, NOW), RUN,
             "; since run 7 (2025-12-24 07:30:12): 3 new kernels, 2 new failures, 1 fixed, 1 newly without a verdict"),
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
        first = own.record("--release bookworm", BEFORE)
        other = own.record("--release host", [c for c in BEFORE if c.release == "host"])
        self.assertEqual(own.cells(first.id), BEFORE)
        # The newest run with a cell of this one's, whatever ran between.
        bookworm = {c.key for c in NOW if c.release == "bookworm"}
        self.assertEqual(own.latest(bookworm), first)
        self.assertEqual(own.latest(keys), other)
        self.assertIsNone(own.latest({("bullseye", "x86_64", "cloud-amd64", "amd64")}))
        rows = [
            (None, other), (str(first.id), first),
        ]
        for named, run in rows:
            with self.subTest(since=named):
                self.assertEqual(history.since(own, named, keys), (own, run))
        with self.assertRaisesRegex(history.HistoryError, "has no run 99"):
            history.since(own, "99", keys)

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
