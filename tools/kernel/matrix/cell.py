"""A cell of kernel-matrix: one kernel (or runtime) judged with one build,
its verdict in the matrix's words, and how a child's end and result
become that verdict. Below the run, the runtime rows, the output and the
history, which all read cells."""
from __future__ import annotations

import dataclasses
import os
import tempfile
from pathlib import Path

from ..make import programs
from ..debian.base import CHILDREN
from ..debian.cache import Kernel
from ..guests import Build, Guest
from ..judge.result import Judgement
from ..process.errors import NoVerdict

# The release of the runtime rows, so that a filter on releases selects them.
RUNTIME = "runtime"

PASS, KNOWN, FAIL, NO_VERDICT, NOT_JUDGED = "pass", "known", "fail", "no verdict", "not judged"
VERDICTS = (PASS, KNOWN, FAIL, NO_VERDICT, NOT_JUDGED)


@dataclasses.dataclass
class Cell:
    """One kernel judged with one build."""

    release: str  # "bookworm", or "host"
    version: str  # the kernel's release string, or its flavour while unknown
    build: Build
    guest: Guest  # its name is the kernel's architecture: "x86_64"
    package_version: str = ""  # "6.1.195-1"
    kernel: Kernel | None = None
    source: tuple[str, str] = ("", "")  # the kernel's source package and its version
    verdict: str = ""
    reason: str = ""  # why not judged, or why no verdict
    note: str = ""  # what the reader should know about a judged cell
    # What the check gave, by name, where the verdict's word alone does
    # not say it: a runtime's outcome ("no ptrace", "hang"), known or not.
    outcome: str = ""
    seconds: float = 0.0
    subtests: list[str] = dataclasses.field(default_factory=list)
    output: list[str] = dataclasses.field(default_factory=list)
    # The kernel's flavour, a newer series's with it ("cloud-amd64",
    # "6.12-cloud-amd64"): what a run compares with the same cell's before.
    flavour: str = ""
    change: str = ""  # what changed since the run compared with
    # What the check found, case by case (check-kernel's or
    # check-runtime's result, or the host's own cases); None when no check
    # gave one. Every writer of the run writes the cases from it.
    result: Judgement | None = None
    started: str = ""  # when its check started, UTC, RFC 3339

    @property
    def name(self) -> str:
        return f"{self.release} {self.guest.name} {self.version} {self.build.name}"

    @property
    def row(self) -> tuple[str, str, str]:
        return (self.release, self.guest.name, self.version)

    @property
    def judged(self) -> bool:
        return self.verdict != NOT_JUDGED


def build_failure(error: NoVerdict) -> str:
    """A cell's reason when its build could not be had."""
    if isinstance(error, programs.BuildFailed):
        return f"{error}: {error.last_error}"
    return str(error)


def child_result(args: list[str], timeout: float, work: Path, read, after: tuple[str, ...] | list[str] = ()):
    """A tool run as a child, ARGS then --result FILE (in WORK) then
    AFTER: its status, its standard output and error, and the result READ
    from FILE's text (None when it wrote none that READ takes)."""
    handle, name = tempfile.mkstemp(dir=work, prefix="result.", suffix=".json")
    os.close(handle)
    try:
        status, out, err = CHILDREN.run([*args, "--result", name, *after], timeout)
        try:
            result = read(Path(name).read_text())
        except (OSError, ValueError):
            result = None
    finally:
        Path(name).unlink(missing_ok=True)
    return status, out, err, result


def set_verdict(cell: Cell, status: int | None, what: str, timeout: float, reason: str = "") -> None:
    """0 pass, 1 fail, anything else no verdict, with its reason."""
    cell.verdict = {0: PASS, 1: FAIL}.get(status, NO_VERDICT)  # type: ignore[arg-type]
    if cell.verdict != NO_VERDICT:
        return
    if status is None:
        cell.reason = f"{what} did not end within {timeout} s"
    elif status < 0:
        cell.reason = f"{what} was killed by signal {-status}"
    else:
        cell.reason = reason or f"{what} ended with status {status}"
