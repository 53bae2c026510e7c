"""The run as one JSON document (kernel-matrix --result FILE), for
programs: every cell with what was judged (the release, the package and
its version, the image's and its configuration's SHA-256, or the host's
kernel, or the runtime and its package), its guest and build, its verdict
and reason, its time, and each of its cases as its check judged it; the
run's times in UTC. Written from the cells, as every other output is;
versioned by FORMAT, which a reader checks before anything else."""
from __future__ import annotations

import dataclasses
import hashlib
import json
import os
from pathlib import Path

from ..judge.result import Judgement
from . import runtime_cells
from .cell import RUNTIME, Cell
from .output import counts, is_news

# The document's version: a reader refuses any other.
FORMAT = 1
KIND = "kernel-matrix run"


def sha256(path: Path) -> str:
    """The file's SHA-256, or "" when it cannot be read."""
    digest = hashlib.sha256()
    try:
        with path.open("rb") as file:
            for block in iter(lambda: file.read(1 << 20), b""):
                digest.update(block)
    except OSError:
        return ""
    return digest.hexdigest()


def judged(cell: Cell) -> dict:
    """What the cell judged, as far as it is known."""
    if cell.release == "host":
        uname = os.uname()
        return {"kind": "host", "kernel_release": cell.version, "kernel_version": uname.version, "machine": uname.machine}
    if cell.release == RUNTIME:
        declared = next((r for r in runtime_cells.RUNTIMES if r.name == cell.version), None)
        prefix = list(getattr(cell.result, "prefix", []) or (declared.prefix if declared else []))
        return {"kind": "runtime", "runtime": cell.version, "package": declared.package if declared else "",
                "package_version": cell.package_version, "prefix": prefix,
                "expected": declared.expected if declared else ""}
    found: dict = {"kind": "debian", "release": cell.release, "flavour": cell.flavour, "package": "",
                   "package_version": cell.package_version, "kernel_release": cell.version}
    if cell.kernel is not None:
        found.update(package=cell.kernel.package, package_version=cell.kernel.version, arch=cell.kernel.arch,
                     image=str(cell.kernel.image), image_sha256=sha256(cell.kernel.image),
                     config_sha256=sha256(cell.kernel.path / "config"))
    return found


def _cases(result: Judgement | None) -> list[dict]:
    if result is None:
        return []
    return [{"name": case.name, "outcome": case.outcome, "reason": case.reason, "argv": case.argv,
             "stdout": list(case.out), "stderr": list(case.err), "end": case.end} for case in result.cases]


def _check(result: Judgement | None) -> dict | None:
    """What else the check said of itself: its boots, its time-out."""
    if result is None:
        return None
    kept = ("verdict", "reason", "kernel", "modules", "module_errors", "boots", "booted_again", "seconds", "timeout",
            "timed_out", "emulator", "outcome", "left")
    return {key: value for key, value in dataclasses.asdict(result).items() if key in kept}


def cell_document(cell: Cell) -> dict:
    return {"name": cell.name, "release": cell.release, "guest": cell.guest.name, "build": cell.build.name,
            "version": cell.version, "verdict": cell.verdict, "news": is_news(cell), "outcome": cell.outcome,
            "reason": cell.reason, "note": cell.note, "started": cell.started, "seconds": round(cell.seconds, 3),
            "judged": judged(cell), "cases": _cases(cell.result), "check": _check(cell.result)}


def document(cells: list[Cell], started: str, ended: str, seconds: float, status: int, command: list[str],
             notes: list[str]) -> dict:
    return {"format": FORMAT, "kind": KIND, "command": command, "started": started, "ended": ended,
            "seconds": round(seconds, 3), "status": status, "counts": counts(cells), "notes": notes,
            "cells": [cell_document(cell) for cell in cells]}


def write(path: Path, value: dict) -> str | None:
    """Writes the document to PATH (its folders made, as the check before
    the run allows) through a new file, so that a reader never sees half
    of it; why it could not, or None."""
    new = path.with_name(f".{path.name}.new")
    try:
        path.parent.mkdir(parents=True, exist_ok=True)
        new.write_text(json.dumps(value, indent=1, ensure_ascii=False) + "\n")
        new.replace(path)
    except OSError as error:
        new.unlink(missing_ok=True)
        return f"--result: could not write {path}: {error.strerror}"
    return None


class DocumentError(ValueError):
    """A JSON text that is not a run of this format."""


def read(text: str) -> dict:
    """The run a document holds; raises DocumentError."""
    try:
        value = json.loads(text)
    except ValueError as error:
        raise DocumentError(f"not JSON: {error}") from None
    if not isinstance(value, dict) or value.get("kind") != KIND or value.get("format") != FORMAT:
        raise DocumentError(f"not a {KIND} of format {FORMAT}")
    return value
