"""What kernel-matrix remembers of its runs, in the kernel cache: each
run's cells (their seconds and cases) in one SQLite database
(history.sqlite3), and what changed since an earlier run, cell by cell of
the same release, guest, kernel flavour and build: a new kernel version,
and every change of a cell's verdict (one that newly fails, one fixed,
one now judged, one newly without a verdict, any other). The database
says its schema's version (PRAGMA user_version); a file of an older
version is brought up to this one when it is opened for writing.

Two runs may end at once on one cache: SQLite's write-ahead log lets
each read while the other writes, and a writer waits for the other's
transaction rather than fail."""
from __future__ import annotations

import dataclasses
import sqlite3
import time
from pathlib import Path

from .cell import FAIL, KNOWN, NO_VERDICT, NOT_JUDGED, PASS

FILE = "history.sqlite3"
WAIT = 60.0  # seconds a run waits for another's write
# The schema's version, as PRAGMA user_version keeps it: 0, the first
# (local times, no seconds, no cases, no filters); 1, this one.
VERSION = 1
MOST_RUN = (1 << 63) - 1  # the largest number a run can have
SCHEMA = """
CREATE TABLE runs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    started TEXT NOT NULL,       -- RFC 3339 in UTC, 2025-12-24T07:30:12Z
    arguments TEXT NOT NULL,     -- the command line's options
    filters TEXT                 -- the cells' filters (filters()), NULL when not known
);
CREATE TABLE cells (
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
CREATE TABLE cell_seconds (
    run INTEGER NOT NULL,
    release TEXT NOT NULL,
    guest TEXT NOT NULL,
    flavour TEXT NOT NULL,
    build TEXT NOT NULL,
    seconds REAL NOT NULL,
    PRIMARY KEY (run, release, guest, flavour, build),
    FOREIGN KEY (run, release, guest, flavour, build) REFERENCES cells(run, release, guest, flavour, build) ON DELETE CASCADE
);
CREATE TABLE cases (
    run INTEGER NOT NULL,
    release TEXT NOT NULL,
    guest TEXT NOT NULL,
    flavour TEXT NOT NULL,
    build TEXT NOT NULL,
    position INTEGER NOT NULL,   -- the case's place in its cell's result
    name TEXT NOT NULL,          -- "normal", "yama-1-user"
    outcome TEXT NOT NULL,       -- "ok", "not ok", "skip", "not run"
    reason TEXT NOT NULL,
    PRIMARY KEY (run, release, guest, flavour, build, position),
    FOREIGN KEY (run, release, guest, flavour, build) REFERENCES cells(run, release, guest, flavour, build) ON DELETE CASCADE
);
"""
# Version 0 to 1: each run's local time as UTC (in this machine's zone,
# which wrote it), the cells' seconds and cases, the runs' filters. The
# tables of version 0 keep their columns, so that a kernel-matrix of that
# version sharing the cache still keeps its runs (without what it does not
# know: its times are read as local ones).
MIGRATION = """
ALTER TABLE runs ADD COLUMN filters TEXT;
""" + SCHEMA[SCHEMA.index("CREATE TABLE cell_seconds"):]

# What changed in a cell, as the block before the closing line names it.
NEW_KERNEL, NEW_FAILURE, FIXED, NOW_JUDGED, NO_LONGER_JUDGED, CHANGED = (
    "new kernel", "new failure", "fixed", "now judged", "newly without a verdict", "verdict changed")
KINDS = (NEW_KERNEL, NEW_FAILURE, FIXED, NOW_JUDGED, NO_LONGER_JUDGED, CHANGED)
# The cells an only-in line names at most.
NAMED = 20


def utc(local: str) -> str:
    """A run's start as version 0 kept it (local time, "2025-12-24
    07:30:12") in RFC 3339 in UTC; as it is when it is no such time."""
    try:
        return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.mktime(time.strptime(local, "%Y-%m-%d %H:%M:%S"))))
    except (ValueError, OverflowError):
        return local


def filters(releases, guests, builds) -> str:
    """The cells' filters, as a run is found again by them."""
    return " ".join(f"--{option} {value}" for option, values in (("release", releases), ("guest", guests), ("build", builds))
                    for value in sorted(values))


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
    seconds: float = 0.0
    cases: tuple[tuple[str, str, str], ...] = ()  # each case's name, outcome and reason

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

    @property
    def name(self) -> str:
        return f"{self.row} {self.build}"


def recorded(cell) -> Recorded:
    """A matrix cell (anything with matrix.Cell's fields) as it is kept.
    A host cell's flavour is empty (its kernel is whatever the host runs),
    a runtime's is its name. Its cases are its child's result's."""
    flavour = getattr(cell, "flavour", "") or ("" if cell.release == "host" else cell.version)
    result = getattr(cell, "result", None)
    cases = tuple((case.name, case.outcome, case.reason) for case in result.cases) if result is not None else ()
    return Recorded(cell.release, cell.guest.name, flavour, cell.build.name, cell.version, cell.package_version, cell.verdict,
                    cell.reason, round(cell.seconds, 3), cases)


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


def change_of(was: str, now: str) -> str | None:
    """What a cell's verdict going from WAS to NOW is, or None when it
    stayed: a fail new, a fail gone, a verdict where there was none, none
    where there was one, or another (pass and known, a cell no longer
    judged)."""
    if was == now:
        return None
    if now == FAIL:
        return NEW_FAILURE
    if was == FAIL and now in (PASS, KNOWN):
        return FIXED
    if was in (NO_VERDICT, NOT_JUDGED) and now in (PASS, KNOWN):
        return NOW_JUDGED
    if now == NO_VERDICT:
        return NO_LONGER_JUDGED
    return CHANGED


def compare(before: list[Recorded], now: list[Recorded]) -> list[Change]:
    """What changed from BEFORE to NOW in the cells both have: a new
    kernel once per release, guest and flavour whose version changed;
    then each cell whose verdict changed (change_of)."""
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
        kind = change_of(was.verdict, cell.verdict)
        if kind is not None:
            cells.append(Change(kind, cell, was))
    return kernels + cells


@dataclasses.dataclass(frozen=True)
class Shared:
    """The cells two runs share, and those only one of them has."""

    common: int
    only_now: tuple[str, ...] = ()
    only_before: tuple[str, ...] = ()


def shared(before: list[Recorded], now: list[Recorded]) -> Shared:
    earlier = {cell.key for cell in before}
    later = {cell.key for cell in now}
    return Shared(len(earlier & later), tuple(c.name for c in now if c.key not in earlier),
                  tuple(c.name for c in before if c.key not in later))


def _named(names: tuple[str, ...]) -> str:
    more = len(names) - NAMED
    return ", ".join(names[:NAMED]) + (f" and {more} more" if more > 0 else "")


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


def _counted(number: int, noun: str) -> str:
    """"1 new kernel", "2 new kernels"."""
    return f"{number} {noun}{'' if number == 1 else 's'}"


def closing(changes: list[Change] | None, since: Run | None, common: Shared | None = None) -> str:
    """What the closing line adds: the changes' counts since a run, that
    the run shares no cell with this one, or that there was nothing to
    compare with."""
    if since is None or changes is None:
        return "; no earlier run to compare with"
    if common is not None and common.common == 0:
        return f"; since {since.name}: no cell in common"
    counted = counts(changes)
    text = (f"; since {since.name}: {_counted(counted[NEW_KERNEL], 'new kernel')}, "
            f"{_counted(counted[NEW_FAILURE], 'new failure')}, {counted[FIXED]} fixed")
    for kind in (NOW_JUDGED, NO_LONGER_JUDGED, CHANGED):
        if counted[kind]:
            text += f", {counted[kind]} {kind}"
    return text


def block(changes: list[Change], since: Run, common: Shared | None = None, named: bool = False) -> list[str]:
    """The short block before the closing line: how many cells the runs
    share and which only one has (where they differ, or always when the
    run was NAMED), then each change, one a line."""
    lines = []
    if common is not None and common.common == 0:
        lines.append(f"since {since.name}: no cell in common")
    elif common is not None and (named or common.only_now or common.only_before):
        lines.append(f"since {since.name}:")
        lines.append(f"  {common.common} cells in common")
    elif not changes:
        return [f"since {since.name}: nothing changed"]
    else:
        lines.append(f"since {since.name}:")
    if common is not None:
        lines += [f"  only in this run: {_named(common.only_now)}"] if common.only_now else []
        lines += [f"  only in {since.name}: {_named(common.only_before)}"] if common.only_before else []
    if common is not None and common.common and not changes:
        lines.append("  nothing changed")
    return lines + [f"  {change.line()}" for change in changes]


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
                self.version = self._version()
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

    def _version(self) -> int:
        version = self._db.execute("PRAGMA user_version").fetchone()[0]
        if version > VERSION:
            raise HistoryError(f"{self.path} is a history of version {version}, newer than this kernel-matrix's {VERSION}")
        return version

    def _bring_up(self) -> None:
        """The schema made, or an older one brought up to VERSION, in one
        transaction that a run opening the file at once waits for."""
        self._db.execute("BEGIN IMMEDIATE")
        try:
            self.version = self._version()
            if self.version < VERSION:
                tables = {row[0] for row in self._db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                if "runs" not in tables:
                    for statement in SCHEMA.split(";"):
                        if statement.strip():
                            self._db.execute(statement)
                else:
                    for statement in MIGRATION.split(";"):
                        if statement.strip():
                            self._db.execute(statement)
                    for number, started in self._db.execute("SELECT id, started FROM runs").fetchall():
                        self._db.execute("UPDATE runs SET started = ? WHERE id = ?", (utc(started), number))
                self._db.execute(f"PRAGMA user_version = {VERSION}")
                self.version = VERSION
            self._db.execute("COMMIT")
        except BaseException:
            self._db.execute("ROLLBACK")
            raise

    def _open(self, path: Path) -> None:
        self._db = sqlite3.connect(path, timeout=WAIT, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA foreign_keys=ON")
        found = self._db.execute("PRAGMA quick_check").fetchall()
        if found != [("ok",)]:
            raise sqlite3.DatabaseError(f"damaged: {found[0][0]}")
        self._bring_up()
        self._db.isolation_level = ""

    def close(self) -> None:
        self._db.close()

    def _run(self, row: tuple) -> Run:
        number, started = row
        # A run kept by version 0's kernel-matrix, whatever the file's version.
        return Run(number, utc(started))

    def run(self, number: int) -> Run | None:
        if number > MOST_RUN:
            return None  # past what SQLite's integers hold: no run has it
        found = self._query("SELECT id, started FROM runs WHERE id = ?", (number,))
        return self._run(found[0]) if found else None

    def latest(self, keys: set[tuple[str, str, str, str]] | None = None, before: int | None = None,
               same: str | None = None, any_cell: bool = False) -> Run | None:
        """The newest run (before run BEFORE) with the same cells: run with
        the filters SAME, where both are known, else whose cells are KEYS;
        with ANY_CELL, the newest with a cell of KEYS; without KEYS, the
        newest."""
        filtered = ", filters" if self.version >= 1 else ", NULL"
        for number, started, kept in self._query(f"SELECT id, started{filtered} FROM runs WHERE id < ? ORDER BY id DESC",
                                                 (before if before is not None else 1 << 62,)):
            if keys is None:
                found = True
            elif any_cell:
                found = any(cell.key in keys for cell in self.cells(number))
            elif same is not None and kept is not None:
                found = kept == same
            else:
                found = {cell.key for cell in self.cells(number)} == keys
            if found:
                return self._run((number, started))
        return None

    def cells(self, number: int) -> list[Recorded]:
        if self.version >= 1:
            rows = self._query("SELECT c.release, c.guest, c.flavour, c.build, c.kernel, c.package_version, c.verdict, c.reason, "
                               "COALESCE(s.seconds, 0.0) FROM cells c LEFT JOIN cell_seconds s USING (run, release, guest, flavour, build) "
                               "WHERE c.run = ? ORDER BY c.rowid", (number,))
        else:
            rows = self._query("SELECT release, guest, flavour, build, kernel, package_version, verdict, reason, 0.0 "
                               "FROM cells WHERE run = ? ORDER BY rowid", (number,))
        cases: dict[tuple, list[tuple[str, str, str]]] = {}
        if self.version >= 1:
            for *key, name, outcome, reason in self._query("SELECT release, guest, flavour, build, name, outcome, reason FROM cases "
                                                            "WHERE run = ? ORDER BY release, guest, flavour, build, position", (number,)):
                cases.setdefault(tuple(key), []).append((name, outcome, reason))
        return [Recorded(release, guest, flavour, build, kernel, package_version, verdict, reason, seconds,
                         tuple(cases.get((release, guest, flavour, build), ())))
                for release, guest, flavour, build, kernel, package_version, verdict, reason, seconds in rows]

    def record(self, arguments: str, cells: list[Recorded], kept_filters: str | None = None) -> Run:
        """Keeps a run, its cells and their cases, in one transaction;
        KEPT_FILTERS the cells' filters (filters())."""
        started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        try:
            with self._db:
                number = self._db.execute("INSERT INTO runs (started, arguments, filters) VALUES (?, ?, ?)",
                                          (started, arguments, kept_filters)).lastrowid
                self._db.executemany("INSERT OR REPLACE INTO cells VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     [(number, c.release, c.guest, c.flavour, c.build, c.kernel, c.package_version, c.verdict,
                                       c.reason) for c in cells])
                self._db.executemany("INSERT OR REPLACE INTO cell_seconds VALUES (?, ?, ?, ?, ?, ?)",
                                     [(number, *c.key, c.seconds) for c in cells])
                self._db.executemany("INSERT OR REPLACE INTO cases VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     [(number, *c.key, position, *case) for c in cells for position, case in enumerate(c.cases)])
        except sqlite3.Error as error:
            raise HistoryError(f"could not keep the run in {self.path}: {error}") from None
        assert number is not None
        return Run(number, started)

    def _query(self, sql: str, parameters: tuple) -> list[tuple]:
        try:
            return self._db.execute(sql, parameters).fetchall()
        except sqlite3.Error as error:
            raise HistoryError(f"could not read {self.path}: {error}") from None


def since(own: History, named: str | None, keys: set[tuple[str, str, str, str]],
          same: str | None = None) -> tuple[History, Run | None]:
    """The history and run to compare with: --since's (a run's number in
    OWN, or another history file, whose newest run with a cell of KEYS is
    taken), else OWN's newest run with the same cells (the filters SAME,
    or the cells KEYS)."""
    if named is None:
        return own, own.latest(keys, same=same)
    if named.isdigit():
        run = own.run(int(named))
        if run is None:
            raise HistoryError(f"--since {named}: {own.path} has no run {named}")
        return own, run
    other = History(Path(named), read_only=True)
    run = other.latest(keys, any_cell=True)
    if run is None:
        raise HistoryError(f"--since {named}: it holds no run with a cell of this one")
    return other, dataclasses.replace(run, where=named)
