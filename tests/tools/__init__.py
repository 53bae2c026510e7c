"""In-process tests of the tools' parsers, judges and writers, on the small
files of test_data/. Run from the repository's root:

  python3 -m unittest discover -s tests/tools -t .

Importing this package puts tools/ on the path, so that the tests import
the tools' package as the tools themselves do (`from kernel import ...`).
"""
from __future__ import annotations

import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
DATA = Path(__file__).resolve().parent / "test_data"

if str(REPO / "tools") not in sys.path:
    sys.path.insert(0, str(REPO / "tools"))


def fixture(name: str) -> str:
    """A file of test_data/, as text."""
    return (DATA / name).read_text()
