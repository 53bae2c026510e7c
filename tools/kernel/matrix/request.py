"""What a run of kernel-matrix is asked to do, as its command line gave it
(cli/kernel_matrix.py makes it): the cells' filters and the run's options,
frozen, so that nothing below the command line reads its parser."""
from __future__ import annotations

import dataclasses
from pathlib import Path

from ..guests import Build, Guest
from ..judge.kcidb import ORIGIN


class Unavailable(Exception):
    """The matrix cannot run at all: the reason is the message."""


@dataclasses.dataclass(frozen=True)
class MatrixRequest:
    """One run: the filters (empty keeps every cell), where the kernels are
    kept, the checks' time-out, how many at once, the output's form and
    the files to write at the end. COMMAND is the run's own arguments, as
    its history, page and result name the run."""

    releases: tuple[str, ...] = ()
    guests: tuple[str, ...] = ()
    builds: tuple[str, ...] = ()
    cache: Path | None = None
    refresh: bool = False
    timeout: int = 120
    jobs: int | None = None
    format: str = "text"
    html: Path | None = None
    result: Path | None = None
    kcidb: Path | None = None
    kcidb_origin: str = ORIGIN
    lava_jobs: Path | None = None
    since: str | None = None
    command: tuple[str, ...] = ()


class Selection:
    """The cells that the request's releases, guests and builds keep: all,
    unless named."""

    def __init__(self, request: MatrixRequest) -> None:
        self.releases, self.guests, self.builds = set(request.releases), set(request.guests), set(request.builds)

    def release(self, name: str) -> bool:
        return not self.releases or name in self.releases

    def guest(self, guest: Guest) -> bool:
        return not self.guests or guest.name in self.guests

    def build(self, build: Build) -> bool:
        return not self.builds or build.name in self.builds
