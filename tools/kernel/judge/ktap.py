"""KTAP version 1 (the kernel's Documentation/dev-tools/ktap.rst): the
version line, the plan, then for each test its diagnostic lines
("# ...") and its result line. Flat: one level, no subtests."""
from __future__ import annotations

import sys
from typing import TextIO


class Writer:
    def __init__(self, tests: int, out: TextIO | None = None):
        self._out = sys.stdout if out is None else out
        self._next = 1
        self._tests = tests

    def start(self) -> None:
        """The version line and the plan."""
        print("KTAP version 1", file=self._out)
        print(f"1..{self._tests}", file=self._out)

    def diagnostic(self, text: str) -> None:
        print(f"# {text}".rstrip(), file=self._out)

    def result(self, ok: bool, name: str, directive: str = "") -> None:
        """The next test's result; `directive` is the text after "#": a
        directive (SKIP, TIMEOUT, ERROR, ...) and its diagnostic data."""
        line = f"{'ok' if ok else 'not ok'} {self._next} {name.replace('#', '_')}"
        if directive:
            line += f" # {directive}"
        print(line, file=self._out)
        self._next += 1
        self._out.flush()
