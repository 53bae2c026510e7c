"""What a run of kernel-matrix remembers of itself in the cache's history
(history.py keeps it), and what changed since the run it is compared
with."""
from __future__ import annotations

from pathlib import Path

from . import history
from .cell import Cell
from .request import Unavailable


class Remembered:
    """What the run keeps of itself in the cache's history, and what
    changed since the run it is compared with (--since's, else the
    newest earlier one with the same cells: the same FILTERS); its note
    of a damaged history goes to SINK."""

    def __init__(self, root: Path, since: str | None, filters: str | None, sink) -> None:
        self.since = since
        self.filters = filters
        self.shared: history.Shared | None = None
        self.own: history.History | None = None
        self.changes: list[history.Change] | None = None
        self.compared: history.Run | None = None
        self.problem = ""
        try:
            self.own = history.History(root / history.FILE)
            if self.own.put_aside is not None:
                sink.note(f"note: the runs' history {self.own.path} was damaged: kept as {self.own.put_aside}, a new one begun")
            if since is not None and since.isdigit() and self.own.run(int(since)) is None:
                raise history.HistoryError(f"--since {since}: {self.own.path} has no run {since}")
            if since is not None and not since.isdigit():
                history.History(Path(since), read_only=True).close()
        except history.HistoryError as error:
            if since is not None:
                raise Unavailable(str(error) if str(error).startswith("--since") else f"--since {since}: {error}") from None
            # A history that cannot be kept costs the run nothing else.
            self.problem = str(error)

    def keep(self, cells: list[Cell], command: tuple[str, ...]) -> None:
        """Compares the run's cells with the earlier run's, marks each
        changed cell, then keeps the run, by its COMMAND's arguments."""
        if self.own is None:
            return
        now = [history.recorded(c) for c in cells]
        try:
            where, self.compared = history.since(self.own, self.since, {c.key for c in now}, self.filters)
            if self.compared is not None:
                before = where.cells(self.compared.id)
                self.changes = history.compare(before, now)
                self.shared = history.shared(before, now)
                mark(cells, self.changes)
            self.own.record(" ".join(command), now, self.filters)
        except history.HistoryError as error:
            self.problem = str(error)
        finally:
            self.own.close()

    def block(self) -> list[str]:
        if self.compared is None:
            return []
        return history.block(self.changes or [], self.compared, self.shared, named=self.since is not None)

    def closing(self) -> str:
        """What the closing line says of the changes; "" when the history
        could not be read."""
        if self.own is None or (self.problem and self.compared is None):
            return ""
        return history.closing(self.changes, self.compared, self.shared)


def mark(cells: list[Cell], changes: list[history.Change]) -> None:
    """Each cell's change, for the page: a new kernel marks every build
    of its row."""
    for cell in cells:
        key = history.recorded(cell).key
        found = [c.kind for c in changes if c.now.key == key or (c.kind == history.NEW_KERNEL and c.now.key[:3] == key[:3])]
        cell.change = ", ".join(dict.fromkeys(found))
