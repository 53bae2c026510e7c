"""What every part of the archive path shares: its errors, apt_pkg as
Debian's python3 loads it, what apt said of a failure in one line, the
fields of apt's stanzas, and files written whole."""
from __future__ import annotations

import functools
import os
import re
import sys
import tempfile
from pathlib import Path

from ..process import ending

# How long what apt answered (an apt state's lists, where the machine's
# sources are) is read as it is before apt is asked again: a suite's
# kernels change a few times a month, and the security suite's lists
# carry their own end (Valid-Until), which also brings a refresh.
# man/check-kernel.1 and man/kernel-matrix.1 state it.
LISTS_MAX_AGE = 24 * 3600


class ArchiveError(Exception):
    """The archive could not give what was asked: the reason is the message."""


class Absent(ArchiveError):
    """The archive has no such thing (a 404, a release, an architecture or
    a package it does not list): what asked for it cannot be judged here."""


# The run is being stopped by a signal: no child starts any more.
Stopped = ending.Stopping


# The run's children: ending's one registry.
CHILDREN = ending.CHILDREN


@functools.cache
def apt_pkg():
    """python3-apt's apt_pkg, as Debian's python3 imports it."""
    try:
        import apt_pkg as module
    except ImportError:
        raise ArchiveError(f"python3-apt cannot be loaded by this Python ({sys.executable}, {sys.version.split()[0]}): "
                           "the tools run with Debian's /usr/bin/python3") from None
    module.init_config()
    module.init_system()
    return module


def last_line(text: str) -> str:
    """What apt said of its failure: its first error, else its last line,
    without the level and the mirror's address."""
    said = [line.strip() for line in text.splitlines() if line.strip()]
    errors = [line for line in said if line.startswith("E:")]
    line = re.sub(r"^[EWN]: ", "", (errors[:1] or said[-1:] or ["no output"])[0])
    return re.sub(r"\s+", " ", re.sub(r"\s*\[IP: [^]]*\]$", "", line))


def stanza_fields(section) -> dict[str, str]:
    return {key: section[key] for key in section.keys()}


def parse_stanzas(text: str) -> list[dict[str, str]]:
    """The stanzas of `apt-cache show`'s output (or of a Packages index),
    each as its fields."""
    section = apt_pkg().TagSection
    return [stanza_fields(section(block.strip("\n") + "\n")) for block in re.split(r"\n\s*\n", text) if block.strip()]


def write_atomically(path: Path, data: bytes) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    handle, name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=f".{os.getpid()}.tmp")
    try:
        os.fchmod(handle, 0o644)
        with os.fdopen(handle, "wb") as stream:
            stream.write(data)
        os.rename(name, path)
    except BaseException:
        Path(name).unlink(missing_ok=True)
        raise
