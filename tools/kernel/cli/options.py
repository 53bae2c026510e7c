"""The options that several tools' command lines share, each defined and
checked once: --help, --format, the hidden --result, and check-kernel's
options for building a tree. A tool's own module turns what its parser
read into the frozen request its work takes; nothing below cli/ sees a
parser or what it read."""
from __future__ import annotations

import argparse
from pathlib import Path

from .usage import UsageError

FORMATS = ("text", "ktap")


def add_help(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("-h", "--help", action="store_true", help="show this help message and exit")


def add_format(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--format", metavar="F", default="text", help="text (the default) or ktap (KTAP version 1)")


def checked_format(value: str) -> str:
    if value not in FORMATS:
        raise UsageError(f"unknown --format {value}")
    return value


def add_result(parser: argparse.ArgumentParser, **options) -> None:
    # The result as one JSON document (judge/result.py), for the matrix:
    # not in the usage text, which is for people.
    parser.add_argument("--result", help=argparse.SUPPRESS, **options)


def add_tree(parser: argparse.ArgumentParser, bisect_abort: int) -> None:
    group = parser.add_argument_group("building a kernel tree (instead of KERNEL)")
    group.add_argument("--tree", metavar="DIR", help="build the kernel source in DIR for the guest of --build and judge that image")
    group.add_argument(
        "--config",
        metavar="defconfig|tinyconfig|FILE",
        default="defconfig",
        help="the base configuration: a make target of the tree or a .config file (default defconfig)",
    )
    group.add_argument(
        "--fragment",
        metavar="FILE",
        action="append",
        default=[],
        help="a configuration fragment merged after the guest's own options (repeatable)",
    )
    group.add_argument(
        "--bisect",
        action="store_true",
        help=f"exit as git bisect run expects: 0 pass, 1 fail, 125 no verdict (skip), {bisect_abort} a wrong command line (abort)",
    )


def path_or_none(value: str | None) -> Path | None:
    return Path(value) if value else None
