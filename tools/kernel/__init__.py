"""The kernel tooling behind check-kernel and kernel-matrix: what a guest
is, how to recognise and boot its kernel, and where Debian keeps it."""

import os
from pathlib import Path


def cache_root() -> Path:
    """Where the tools keep what they fetch and build."""
    base = os.environ.get("XDG_CACHE_HOME") or str(Path.home() / ".cache")
    return Path(os.path.abspath(base)) / "trace-survival-check"
