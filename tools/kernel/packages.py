"""Messages, and the Debian packages a step needs: what tools/packages.bash
does for the bash tools, reused as it stands rather than written twice."""
from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

from .errors import NoVerdict

PACKAGES_BASH = Path(__file__).resolve().parent.parent / "packages.bash"


def tool() -> str:
    """The running command's name, the prefix of its messages."""
    return Path(sys.argv[0]).name or "kernel"


def say(text: str) -> None:
    sys.stdout.flush()
    print(f"{tool()}: {text}", file=sys.stderr, flush=True)


def _present(what: str) -> bool:
    return Path(what).exists() if what.startswith("/") else shutil.which(what) is not None


def need(*items: str) -> None:
    """Each item is WHAT=PACKAGE: a command on PATH, or an absolute path of
    a file, and the Debian package that brings it. Run as root, what is
    missing is installed; otherwise it is named and NoVerdict raised."""
    missing = [item for item in items if not _present(item.split("=", 1)[0])]
    if not missing:
        return
    glue = 'tool=$1 missing_status=2; shift; source "$0"; need "$@"'
    sys.stdout.flush()
    done = subprocess.run(["bash", "-c", glue, str(PACKAGES_BASH), tool(), *missing], stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise NoVerdict("could not get " + " ".join(sorted({item.split("=", 1)[1] for item in missing})))
