"""The shape every tool's command line shares: --help prints the usage and
the manual page's name and exits 0; a usage error prints one line, then
the usage, and exits 2."""
from __future__ import annotations

import argparse
import re
import sys

USAGE_ERROR = 2
# The most that a number option takes: more seconds than eleven days, or
# more things at once than a machine has threads for, is a slip of the
# keyboard, not a request (and past what the clock and the threads can do).
MOST_SECONDS = 999_999
MOST_AT_ONCE = 1024


class UsageError(Exception):
    """A command line the tool does not take: the reason is the message."""


def manual(tool: str) -> str:
    """Where --help sends the reader for the whole reference."""
    return f"see man -l man/{tool}.1"


def plain_message(message: str) -> str:
    """argparse's wording, in the words every tool uses."""
    unknown = re.match(r"unrecognized arguments: (\S+)", message)
    if unknown:
        word = unknown[1]
        return f"unknown option {word}" if word.startswith("-") else f"unexpected argument {word}"
    choice = re.match(r"argument (\S+?)(?:/\S+)?: invalid choice: '([^']*)' \(choose from (.*)\)", message)
    if choice:
        valid = ", ".join(name.strip("'") for name in choice[3].split(", "))
        return f"unknown {choice[1]} {choice[2]} (valid: {valid})"
    return message.removeprefix("argument ")


class Parser(argparse.ArgumentParser):
    """An ArgumentParser whose errors are UsageError, with no abbreviated
    options and the manual page named at the end of --help."""

    def __init__(self, tool: str, **options) -> None:
        epilog = options.pop("epilog", "")
        options.setdefault("allow_abbrev", False)
        super().__init__(epilog=(epilog + "\n\n" if epilog else "") + manual(tool), **options)
        self.tool = tool

    def error(self, message: str):
        raise UsageError(plain_message(message))

    def refuse(self, error: UsageError) -> int:
        """The one line and the usage, on standard error."""
        sys.stderr.write(f"{self.tool}: {error}\n{self.format_usage()}")
        return USAGE_ERROR


def repeatable_choice(parser: argparse.ArgumentParser, values: list[str] | None, option: str, valid: list[str]) -> list[str]:
    """The names given to a repeatable option, each one of `valid`."""
    for value in values or []:
        if value not in valid:
            parser.error(f"unknown {option} {value} (valid: {', '.join(valid)})")
    return list(dict.fromkeys(values or []))
