"""The Debian packages a step needs: for the Python tools what
tools/packages.bash is for the bash ones."""
from __future__ import annotations

import fcntl
import importlib
import os
import shutil
import sys
import threading
import time
from pathlib import Path

from . import ending
from .errors import NoVerdict, say


def _present(what: str) -> bool:
    """A command on PATH, or an absolute path (a glob pattern allowed)."""
    if what.startswith("/"):
        return any(Path("/").glob(what[1:]))
    return shutil.which(what) is not None


# apt refuses at once, rather than waiting, when another apt holds one of
# its locks: dpkg's (which DPkg::Lock::Timeout waits for) or the package
# lists' and the archives' (which nothing waits for). Such a refusal is
# tried again until this many seconds have passed.
APT_LOCK_WAIT = 900
APT_LOCK_REFUSALS = ("Could not get lock", "Unable to lock", "Unable to acquire the dpkg frontend lock")
# Installers of this project take turns on this file: the one that waited
# then finds installed what the other installed, and asks apt for nothing.
INSTALLER_LOCK = Path("/var/cache/apt/trace-survival-check-installer.lock")
_installing = threading.Lock()


def _missing(items: tuple[str, ...]) -> list[str]:
    return sorted({item.split("=", 1)[1] for item in items if not _present(item.split("=", 1)[0])})


# What one apt-get step may take, a lock's wait included.
APT_STEP_TIMEOUT = APT_LOCK_WAIT + 1800


def _apt_get(step: list[str]) -> tuple[int | None, str]:
    """apt-get's status (None: it did not end in time) and what it said."""
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    deadline = time.monotonic() + APT_LOCK_WAIT
    while True:
        status, said, _ = ending.run(["apt-get", "-o", f"DPkg::Lock::Timeout={APT_LOCK_WAIT}", *step],
                                     APT_STEP_TIMEOUT, merged=True, env=environment)
        held = status != 0 and any(refusal in said for refusal in APT_LOCK_REFUSALS)
        if not held or time.monotonic() > deadline:
            return status, said
        time.sleep(2)


def need(*items: str) -> None:
    """Each item is WHAT=PACKAGE: a command on PATH, or an absolute path of
    a file (a glob pattern allowed), and the Debian package that brings it.
    Run as root, what is missing is installed with one apt-get call,
    waiting for any other apt to finish; otherwise it is named. Raises
    NoVerdict when something stays missing."""
    if not _missing(items):
        return
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        named = " ".join(_missing(items))
        raise NoVerdict(f"missing: {named}; install them (apt-get install {named}) or run this as root")
    INSTALLER_LOCK.parent.mkdir(parents=True, exist_ok=True)
    with _installing, open(INSTALLER_LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        missing = _missing(items)
        if not missing:
            return
        say(f"installing: {' '.join(missing)}")
        for step in (["update", "-qq"], ["install", "-y", "-qq", "--no-install-recommends", *missing]):
            status, said = _apt_get(step)
            if status != 0:
                sys.stderr.write(said)
                raise NoVerdict(f"could not install: {' '.join(missing)}")


# Where Debian's python3-* packages put their modules.
DEBIAN_MODULES = Path("/usr/lib/python3/dist-packages")


def debian_module(name: str, package: str):
    """The Python module NAME of Debian's PACKAGE, which Debian's python3
    (the tools' own) imports; installed first, as need installs, when it
    is missing."""
    try:
        return importlib.import_module(name)
    except ImportError:
        pass
    need(f"{DEBIAN_MODULES}/{name}={package}")
    importlib.invalidate_caches()
    try:
        return importlib.import_module(name)
    except ImportError as error:
        raise NoVerdict(f"cannot import {name} from {package}: {error}") from None
