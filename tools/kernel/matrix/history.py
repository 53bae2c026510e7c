"""What kernel-matrix remembers of its runs, in the kernel cache: each
run's cells in one SQLite database (history.sqlite3), and what changed
since an earlier run, cell by cell of the same release, guest, kernel
flavour and build: a new kernel version, a cell that newly fails, one
fixed, one newly without a verdict.

Two runs may end at once on one cache: SQLite's write-ahead log lets
each read while the other writes, and a writer waits for the other's
transaction rather than fail."""
from __future__ import annotations

import dataclasses
import sqlite3
import time
from pathlib import Path

from .cell import FAIL, NO_VERDICT, PASS

FILE = "history.sqlite3"
WAIT = 60.0  # seconds a run waits for another's write
MOST_RUN = (1 << 63) - 1  # the largest number a run can have
SCHEMA = """
CREATE TABLE IF NOT EXISTS runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started TEXT NOT NULL,       -- local time, 2025-12-24 07:30:12
    arguments TEXT NOT NULL      -- the command line's options
);
CREATE TABLE IF NOT EXISTS cells (
    run INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
    release TEXT NOT NULL,
    guest TEXT NOT NULL,
    flavour TEXT NOT NULL,       -- "cloud-amd64", "6.12-cloud-amd64", a runtime's name
    build TEXT NOT NULL,
    kernel TEXT NOT NULL,        -- the kernel's release string
    package_version TEXT NOT NULL,
    verdict TEXT NOT NULL,
    reason TEXT NOT NULL,
    PRIMARY KEY (run, release, guest, flavour, build)
);
"""

# What changed in a cell, as the block before the closing line names it.
NEW_KERNEL, NEW_FAILURE, FIXED, NO_LONGER_JUDGED = "new kernel", "new failure", "fixed", "newly without a verdict"
KINDS = (NEW_KERNEL, NEW_FAILURE, FIXED, NO_LONGER_JUDGED)


class HistoryError(Exception):
    """The history cannot be read or written: the reason is the message."""


@dataclasses.dataclass(frozen=True)
class Recorded:
    """A cell as a run remembers it."""

    release: str
    guest: str
    flavour: str
    build: str
    kernel: str
    package_version: str
    verdict: str
    reason: str = ""

    @property
    def key(self) -> tuple[str, str, str, str]:
        return (self.release, self.guest, self.flavour, self.build)

    @property
    def version(self) -> str:
        """The kernel's version as a reader compares it: its package's,
        else (the host's) its release string."""
        return self.package_version or self.kernel

    @property
    def row(self) -> str:
        return f"{self.release} {self.guest} {self.flavour}".rstrip()


def recorded(cell) -> Recorded:
    """A matrix cell (anything with matrix.Cell's fields) as it is kept.
    A host cell's flavour is empty (its kernel is whatever the host runs),
    a runtime's is its name."""
    flavour = getattr(cell, "flavour", "") or ("" if cell.release == "host" else cell.version)
    return Recorded(cell.release, cell.guest.name, flavour, cell.build.name, cell.version, cell.package_version, cell.verdict, cell.reason)


@dataclasses.dataclass(frozen=True)
class Change:
    kind: str  # one of KINDS
    now: Recorded
    before: Recorded

    def line(self) -> str:
        if self.kind == NEW_KERNEL:
            return f"{self.kind}: {self.now.row}: {self.before.version} -> {self.now.version}"
        what = f"{self.kind}: {self.now.row} {self.now.build}: {self.now.version}, {self.now.verdict}"
        was = f" (was {self.before.verdict}" + (f" with {self.before.version}" if self.before.version != self.now.version else "") + ")"
        return what + was + (f": {self.now.reason}" if self.now.reason and self.kind != FIXED else "")


def compare(before: list[Recorded], now: list[Recorded]) -> list[Change]:
    """What changed from BEFORE to NOW in the cells both have: a new
    kernel once per release, guest and flavour whose version changed;
    then each cell that newly fails, is fixed, or newly has no verdict."""
    earlier = {cell.key: cell for cell in before}
    kernels: list[Change] = []
    cells: list[Change] = []
    seen_rows: set[tuple[str, str, str]] = set()
    for cell in now:
        was = earlier.get(cell.key)
        if was is None:
            continue
        row = cell.key[:3]
        if cell.version and was.version and cell.version != was.version and row not in seen_rows:
            seen_rows.add(row)
            kernels.append(Change(NEW_KERNEL, cell, was))
        if cell.verdict == FAIL and was.verdict != FAIL:
            cells.append(Change(NEW_FAILURE, cell, was))
        elif cell.verdict == PASS and was.verdict == FAIL:
            cells.append(Change(FIXED, cell, was))
        elif cell.verdict == NO_VERDICT and was.verdict in (PASS, FAIL):
            cells.append(Change(NO_LONGER_JUDGED, cell, was))
    return kernels + cells


def counts(changes: list[Change]) -> dict[str, int]:
    return {kind: sum(c.kind == kind for c in changes) for kind in KINDS}


@dataclasses.dataclass(frozen=True)
class Run:
    id: int
    started: str
    where: str = ""  # the history it is in, when not the cache's

    @property
    def name(self) -> str:
        return f"run {self.id} ({self.started}{', ' + self.where if self.where else ''})"


def closing(changes: list[Change] | None, since: Run | None) -> str:
    """What the closing line adds: the changes' counts since a run, or
    that there was nothing to compare with."""
    if since is None or changes is None:
        return "; no earlier run to compare with"
    counted = counts(changes)
    text = (f"; since {since.name}: {counted[NEW_KERNEL]} new kernels, {counted[NEW_FAILURE]} new failures, "
            f"{counted[FIXED]} fixed")
    if counted[NO_LONGER_JUDGED]:
        text += f", {counted[NO_LONGER_JUDGED]} newly without a verdict"
    return text


def block(changes: list[Change], since: Run) -> list[str]:
    """The short block before the closing line: each change, one a line."""
    if not changes:
        return [f"since {since.name}: nothing changed"]
    return [f"since {since.name}:"] + [f"  {change.line()}" for change in changes]


class History:
    """The runs kept in one database file."""

    def __init__(self, path: Path, read_only: bool = False) -> None:
        self.path = path
        # Where a damaged history was put aside for a new one, to be said
        # once: by the run that found it.
        self.put_aside: Path | None = None
        try:
            if read_only:
                if path.exists() and not path.is_file():
                    raise HistoryError(f"{path} is not a regular file")
                if not path.is_file():
                    raise HistoryError(f"{path}: no such file")
                self._db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=WAIT)
                self._db.execute("SELECT id, started FROM runs LIMIT 1").fetchall()
                self._db.execute("SELECT release, guest, flavour, build, kernel, package_version, verdict, reason FROM cells LIMIT 1").fetchall()
            else:
                path.parent.mkdir(parents=True, exist_ok=True)
                try:
                    self._open(path)
                except sqlite3.DatabaseError as error:
                    if isinstance(error, sqlite3.OperationalError):
                        raise  # not the file's fault: a lock, a permission
                    # Damaged (a flipped or cut-short page): kept for a
                    # reader, under a name that says so, and begun again.
                    self._db.close()
                    self.put_aside = path.with_name(f"{path.stem}.damaged-{time.strftime('%Y%m%d-%H%M%S')}{path.suffix}")
                    for suffix in ("", "-wal", "-shm"):
                        if Path(f"{path}{suffix}").exists():
                            Path(f"{path}{suffix}").rename(f"{self.put_aside}{suffix}")
                    self._open(path)
        except sqlite3.Error as error:
            raise HistoryError(f"{path} is not a history of kernel-matrix runs: {error}") from None
        except OSError as error:
            raise HistoryError(f"{path}: {error.strerror}") from None

    def _open(self, path: Path) -> None:
        self._db = sqlite3.connect(path, timeout=WAIT)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA foreign_keys=ON")
        with self._db:
            self._db.executescript(SCHEMA)
        found = self._db.execute("PRAGMA quick_check").fetchall()
        if found != [("ok",)]:
            raise sqlite3.DatabaseError(f"damaged: {found[0][0]}")

    def close(self) -> None:
        self._db.close()

    def run(self, number: int) -> Run | None:
        if number > MOST_RUN:
            return None  # past what SQLite's integers hold: no run has it
        found = self._query("SELECT id, started FROM runs WHERE id = ?", (number,))
        return Run(*found[0]) if found else None

    def latest(self, keys: set[tuple[str, str, str, str]] | None = None, before: int | None = None) -> Run | None:
        """The newest run (before run BEFORE) that has a cell of KEYS."""
        for number, started in self._query("SELECT id, started FROM runs WHERE id < ? ORDER BY id DESC",
                                           (before if before is not None else 1 << 62,)):
            if keys is None or any(cell.key in keys for cell in self.cells(number)):
                return Run(number, started)
        return None

    def cells(self, number: int) -> list[Recorded]:
        return [Recorded(*row) for row in self._query(
            "SELECT release, guest, flavour, build, kernel, package_version, verdict, reason FROM cells WHERE run = ? ORDER BY rowid", (number,))]

    def record(self, arguments: str, cells: list[Recorded]) -> Run:
        """Keeps a run and its cells, in one transaction."""
        started = time.strftime("%Y-%m-%d %H:%M:%S")
        try:
            with self._db:
                number = self._db.execute("INSERT INTO runs (started, arguments) VALUES (?, ?)", (started, arguments)).lastrowid
                self._db.executemany("INSERT OR REPLACE INTO cells VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     [(number, c.release, c.guest, c.flavour, c.build, c.kernel, c.package_version, c.verdict, c.reason) for c in cells])
        except sqlite3.Error as error:
            raise HistoryError(f"could not keep the run in {self.path}: {error}") from None
        assert number is not None
        return Run(number, started)

    def _query(self, sql: str, parameters: tuple) -> list[tuple]:
        try:
            return self._db.execute(sql, parameters).fetchall()
        except sqlite3.Error as error:
            raise HistoryError(f"could not read {self.path}: {error}") from None


def since(own: History, named: str | None, keys: set[tuple[str, str, str, str]]) -> tuple[History, Run | None]:
    """The history and run to compare with: --since's (a run's number in
    OWN, or another history file, whose newest run with a cell of KEYS is
    taken), else OWN's newest run with a cell of KEYS."""
    if named is None:
        return own, own.latest(keys)
    if named.isdigit():
        run = own.run(int(named))
        if run is None:
            raise HistoryError(f"--since {named}: {own.path} has no run {named}")
        return own, run
    other = History(Path(named), read_only=True)
    run = other.latest(keys)
    if run is None:
        raise HistoryError(f"--since {named}: it holds no run with a cell of this one")
    return other, dataclasses.replace(run, where=named)
