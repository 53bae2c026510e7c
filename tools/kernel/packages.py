"""Messages, and the Debian packages a step needs: for the Python tools what
tools/packages.bash is for the bash ones."""
from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

from .errors import NoVerdict


def tool() -> str:
    """The running command's name, the prefix of its messages."""
    return Path(sys.argv[0]).name or "kernel"


def say(text: str) -> None:
    try:
        sys.stdout.flush()  # what came before, first
    except OSError:
        pass  # an unwritable standard output is not what stops this message
    print(f"{tool()}: {text}", file=sys.stderr, flush=True)


def _present(what: str) -> bool:
    """A command on PATH, or an absolute path (a glob pattern allowed)."""
    if what.startswith("/"):
        return any(Path("/").glob(what[1:]))
    return shutil.which(what) is not None


def need(*items: str) -> None:
    """Each item is WHAT=PACKAGE: a command on PATH, or an absolute path of
    a file (a glob pattern allowed), and the Debian package that brings it.
    Run as root, what is missing is installed with apt-get (waiting for
    another apt to finish); otherwise it is named. Raises NoVerdict when
    something stays missing."""
    missing = sorted({item.split("=", 1)[1] for item in items if not _present(item.split("=", 1)[0])})
    if not missing:
        return
    if os.geteuid() != 0 or shutil.which("apt-get") is None:
        raise NoVerdict(f"missing: {' '.join(missing)}; install them (apt-get install {' '.join(missing)}) or run this as root")
    say(f"installing: {' '.join(missing)}")
    environment = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    lock = ["-o", "DPkg::Lock::Timeout=600"]
    for step in (["update", "-qq"], ["install", "-y", "-qq", "--no-install-recommends", *missing]):
        done = subprocess.run(["apt-get", *lock, *step], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, env=environment, check=False)
        if done.returncode != 0:
            sys.stderr.write(done.stdout)
            raise NoVerdict(f"could not install: {' '.join(missing)}")
