"""The package's layers as docs/architecture.md's table gives them: every
module of tools/kernel/ imports only modules of its own folder and of the
floors below (at any depth of the function), and no import goes round in
a cycle, read from the sources as written."""
from __future__ import annotations

import ast
import re
import unittest
from pathlib import Path

from . import REPO

PACKAGE = REPO / "tools" / "kernel"


def floors(text: str) -> dict[str, int]:
    """Each folder's floor, from the rows "| N | `folder/` | ..." of the
    layout's table."""
    return {m[2]: int(m[1]) for m in re.finditer(r"^\| (\d+) \| `([a-z_]+)/` \|", text, re.M)}


def imports(path: Path) -> set[str]:
    """The modules of the package that PATH imports, as dotted names under
    kernel (a folder's own __init__ as the folder's name)."""
    parts = list(path.relative_to(PACKAGE.parent).with_suffix("").parts)
    package = parts[:-1]  # a folder's __init__ is in the folder, as a module beside it is
    found = set()
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.ImportFrom):
            base = (package[:len(package) - node.level + 1] if node.level else []) + (node.module or "").split(".")
            base = [part for part in base if part]
            if base[:1] != ["kernel"]:
                continue
            for alias in node.names:
                found.add(".".join(base + [alias.name]))
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names if alias.name.split(".")[0] == "kernel")
    return {m for m in map(module, found) if m is not None}


def module(name: str) -> str | None:
    """The module NAME is, or is in (an imported function is its module's):
    the longest prefix that is a file or folder of the package."""
    parts = name.split(".")
    for end in range(len(parts), 1, -1):
        path = PACKAGE.parent.joinpath(*parts[:end])
        if path.with_suffix(".py").is_file() or (path / "__init__.py").is_file():
            return ".".join(parts[:end])
    return None


def graph() -> dict[str, set[str]]:
    modules = {}
    for path in sorted(PACKAGE.rglob("*.py")):
        name = ".".join(path.relative_to(PACKAGE.parent).with_suffix("").parts).removesuffix(".__init__")
        modules[name] = imports(path) - {name}
    return modules


def upward(modules: dict[str, set[str]], floor: dict[str, int]) -> list[str]:
    """Each import of a folder that is not below the importer's nor its own."""
    found = []
    for name, imported in sorted(modules.items()):
        own = name.split(".")[1] if name.count(".") else None
        for other in sorted(imported):
            theirs = other.split(".")[1] if other.count(".") else None
            if own is None or theirs is None or own == theirs:
                continue
            if own not in floor or theirs not in floor or floor[theirs] >= floor[own]:
                found.append(f"{name} imports {other}")
    return found


def cycle(modules: dict[str, set[str]]) -> list[str]:
    """A cycle of imports, as the modules round it, or []."""
    state: dict[str, int] = {}
    path: list[str] = []

    def visit(name: str) -> list[str]:
        state[name] = 1
        path.append(name)
        for other in sorted(modules.get(name, ())):
            if state.get(other) == 1:
                return path[path.index(other):] + [other]
            if other not in state and (found := visit(other)):
                return found
        state[name] = 2
        path.pop()
        return []

    for name in sorted(modules):
        if name not in state and (found := visit(name)):
            return found
    return []


class Layers(unittest.TestCase):
    def setUp(self) -> None:
        self.floor = floors((REPO / "docs" / "architecture.md").read_text())
        self.modules = graph()

    def test_every_folder_has_a_floor(self) -> None:
        folders = sorted(p.name for p in PACKAGE.iterdir() if (p / "__init__.py").is_file())
        self.assertEqual([f for f in folders if f not in self.floor], [])
        self.assertEqual([f for f in self.floor if f not in folders], [])

    def test_no_import_upward(self) -> None:
        self.assertEqual(upward(self.modules, self.floor), [])

    def test_no_cycle(self) -> None:
        self.assertEqual(cycle(self.modules), [])

    def test_the_reader(self) -> None:
        """The checks themselves, on a made-up graph: an import upward, one
        across a floor, and a cycle are each found."""
        floor = {"low": 1, "high": 2, "side": 2}
        self.assertEqual(upward({"kernel.low.a": {"kernel.high.b"}, "kernel.high.b": {"kernel.low.a", "kernel.side.c"},
                                 "kernel.side.c": set()}, floor),
                         ["kernel.high.b imports kernel.side.c", "kernel.low.a imports kernel.high.b"])
        self.assertEqual(cycle({"a": {"b"}, "b": {"c"}, "c": {"a"}}), ["a", "b", "c", "a"])
        self.assertEqual(cycle({"a": {"b"}, "b": set()}), [])


if __name__ == "__main__":
    unittest.main()
