"""The kernel cache: one directory per unpacked kernel with its manifest,
the apt states beside them, the lock that makes runs take turns, and
what a run cut short leaves to remove."""
from __future__ import annotations

import dataclasses
import fcntl
import json
import os
import re
import shutil
import stat
import tempfile
import threading
from pathlib import Path
from typing import IO

from . import verified
from .base import ArchiveError
from .layouts import MODULES_PART
from .verified import sha256_of
from ..process.errors import say, shown

CACHES: set = set()


def discard_all() -> None:
    """What a signal leaves to do: remove every half-written file of the run."""
    for cache in list(CACHES):
        cache.discard()


def default_cache() -> Path:
    """Where kernels are kept unless --cache says otherwise."""
    if os.environ.get("TSC_KERNEL_CACHE"):
        return Path(os.environ["TSC_KERNEL_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or (os.path.join(os.environ["HOME"], ".cache") if os.environ.get("HOME") else "")
    if not base:
        raise ArchiveError("no cache directory: neither XDG_CACHE_HOME nor HOME is set (set one, or TSC_KERNEL_CACHE)")
    return Path(base) / "trace-survival-check" / "kernels"


def unusable_cache_path(path: Path) -> str | None:
    """Why PATH cannot be a cache, seen in its name: apt reads its state's
    paths from options that a control character (a newline) breaks."""
    if not str(path).isprintable():
        return f"the cache {shown(path)} has a control character in its path, which apt's options cannot carry: name another"
    return None


def untrusted_cache(root: Path) -> str | None:
    """Why the cache ROOT is not to be trusted, as ssh judges its files:
    another user may write it (or the directory above it that is no
    sticky one), or root would use another user's."""
    try:
        found = root.stat()
    except OSError as error:
        return f"cannot use the cache {shown(root)}: {error.strerror}"
    if found.st_uid != os.geteuid() and os.geteuid() == 0:
        return (f"the cache {shown(root)} belongs to {_owner(found.st_uid)}: root uses no other user's cache "
                "(name one of root's own)")
    for place in (root, root.parent):
        try:
            mode = place.stat().st_mode
        except OSError:
            continue
        if mode & (stat.S_IWGRP | stat.S_IWOTH) and not (place != root and mode & stat.S_ISVTX):
            return (f"the cache {shown(root)} can be written by other users ({shown(place)} is mode "
                    f"{stat.S_IMODE(mode):o}): make it its owner's alone (chmod go-w {shown(place)})")
    return None


def _owner(uid: int) -> str:
    try:
        import pwd

        return f"{pwd.getpwuid(uid).pw_name} (uid {uid})"
    except (ImportError, KeyError):
        return f"uid {uid}"


def _lock_refused(lock: Path) -> str:
    """Why LOCK cannot be opened by this user, said with its owner."""
    try:
        owner = lock.stat().st_uid
    except OSError:
        owner = os.geteuid()
    if owner != os.geteuid():
        return (f"cannot use the cache {shown(lock.parent)}: its lock {shown(lock)} belongs to {_owner(owner)}, "
                f"from a run as that user: remove it, or run as {_owner(owner)}")
    return f"cannot use the cache {shown(lock.parent)}: {shown(lock)}: Permission denied"


def _of_kind(place: Path, kind: str) -> None:
    """PLACE made a KIND (a file, a directory) where it is something else,
    which no run could use (a file where a directory goes, a link): what
    stood there is removed, said once."""
    is_kind = (place.is_dir() if kind == "directory" else place.is_file()) and not place.is_symlink()
    if is_kind or not os.path.lexists(place):
        return
    if place.is_dir() and not place.is_symlink():
        shutil.rmtree(place)
    else:
        place.unlink()
    say(f"note: the cache's {shown(place)} was no {kind}: removed, to be made again")


def put_in_place(temporary: Path, final: Path) -> None:
    """Puts a verified directory in place in one rename; a directory
    already there (a corrupt one) is moved aside first and removed, and
    whatever else is there (a file, a link) removed."""
    if final.is_dir() and not final.is_symlink():
        aside = final.with_name(f".old-{final.name}-{os.getpid()}-{threading.get_ident()}")
        os.rename(final, aside)
        shutil.rmtree(aside, ignore_errors=True)
    elif os.path.lexists(final):
        final.unlink()
    os.rename(temporary, final)


@dataclasses.dataclass(frozen=True)
class Kernel:
    """An unpacked kernel in the cache."""

    path: Path  # the directory: vmlinuz, config, package, modules/
    package: str
    version: str
    arch: str
    release: str  # the kernel's own release string, "6.1.0-59-cloud-amd64"

    @property
    def image(self) -> Path:
        return self.path / "vmlinuz"

    @property
    def modules(self) -> Path:
        return self.path / "modules"


class Cache:
    """The kernel cache: one directory per kernel package and version, the
    private apt states, and a lock that serialises fetching between runs."""

    def __init__(self, root: Path):
        # Absolute: apt takes a relative state directory as one under its
        # own Dir, not the working directory's.
        self.root = Path(os.path.abspath(root))
        self.partial = self.root / ".partial"
        self.apt = self.root / "apt"
        self._lock_file: IO[str] | None = None
        self._mine: set[Path] = set()
        self._mine_lock = threading.Lock()

    def lock(self, wait: bool = True) -> bool:
        """Takes the cache's lock, waiting for any other run that fetches
        into it unless `wait` is false (then False when another holds it),
        and clears what an interrupted run left half-written. A cache that
        is not this user's alone is refused first (trusted_cache); a lock,
        a .partial or an apt folder of the wrong kind is put right."""
        if problem := unusable_cache_path(self.root):
            raise ArchiveError(problem)
        self.root.mkdir(parents=True, exist_ok=True)
        if problem := untrusted_cache(self.root):
            raise ArchiveError(problem)
        for place, kind in ((self.root / ".lock", "file"), (self.partial, "directory"), (self.apt, "directory")):
            _of_kind(place, kind)
        try:
            lock_file = self._lock_file = open(self.root / ".lock", "a+")
        except PermissionError:
            raise ArchiveError(_lock_refused(self.root / ".lock")) from None
        try:
            fcntl.flock(lock_file, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            lock_file.close()
            self._lock_file = None
            return False
        shutil.rmtree(self.partial, ignore_errors=True)
        for aside in self.root.glob(".old-*"):
            shutil.rmtree(aside, ignore_errors=True)
        for temporary in self.root.glob(".*.tmp"):
            temporary.unlink(missing_ok=True)
        self.partial.mkdir()
        CACHES.add(self)
        return True

    def unlock(self) -> None:
        if self._lock_file:
            self._lock_file.close()
            self._lock_file = None

    def scratch(self, prefix: str) -> Path:
        """A directory of this run's, removed by discard() when the run is
        cut short."""
        path = Path(tempfile.mkdtemp(dir=self.partial, prefix=prefix))
        with self._mine_lock:
            self._mine.add(path)
        return path

    def done_with(self, path: Path) -> None:
        shutil.rmtree(path, ignore_errors=True)
        with self._mine_lock:
            self._mine.discard(path)

    def discard(self) -> None:
        """Removes every half-written file of this run."""
        with self._mine_lock:
            for path in self._mine:
                shutil.rmtree(path, ignore_errors=True)
            self._mine.clear()
        for temporary in self.root.glob(f".*.{os.getpid()}.tmp"):
            temporary.unlink(missing_ok=True)

    def kernel_dir(self, package: str, version: str, arch: str) -> Path:
        return self.root / f"{package}_{version.replace(':', '%3a')}_{arch}"

    def cached_kernel(self, package: str, version: str, arch: str, sha256: str, modules: bool = True,
                      parts: dict[str, str] | None = None) -> Kernel | None:
        """The unpacked kernel of a package, if every file of it still
        hashes as recorded when it was unpacked from a .deb of that SHA256
        (its modules too when `modules`, and then they must have been
        unpacked; a run that puts none in a guest does not read them);
        None for anything else, a manifest that cannot be read or is not
        one included: the caller fetches it again. A kernel of the split
        layout was unpacked from the .debs of `parts` (each package's
        SHA256), and holds its modules only if that of linux-modules-* is
        among them."""
        path = self.kernel_dir(package, version, arch)
        try:
            manifest = json.loads((path / "manifest.json").read_text())
            if not isinstance(manifest, dict) or manifest["deb_sha256"] != sha256 or not isinstance(manifest["release"], str):
                return None
            if parts is not None:
                debs = manifest["debs"]
                for name, digest in parts.items():
                    fetched_later = name.startswith(MODULES_PART) and not modules and name not in debs
                    if debs.get(name) != digest and not fetched_later:
                        return None
            elif "debs" in manifest:
                return None
            elif modules and manifest.get("modules", True) is not True:
                # (A manifest without the key is of a cache that unpacked
                # every kernel's modules.)
                return None
            files = {name: (size, digest) for name, (size, digest) in manifest["files"].items()
                     if modules or not name.startswith("modules/")}
            if not verified.intact(path, files):
                return None
            return Kernel(path, package, version, arch, manifest["release"])
        except (OSError, ValueError, KeyError, TypeError, AttributeError, RecursionError):
            # (RecursionError: JSON nested deeper than Python's parser goes.)
            return None


def manifest_of(directory: Path) -> dict[str, list]:
    files = {}
    for path in sorted(directory.rglob("*")):
        if path.is_file() and not path.is_symlink():
            files[str(path.relative_to(directory))] = [path.stat().st_size, sha256_of(path)]
    return files


def recorded_release(kernel: Path) -> str:
    """The Debian release a cached kernel directory was fetched from, as
    its manifest records it; "" when it records none (a cache of an older
    version of the tools)."""
    try:
        release = json.loads((kernel / "manifest.json").read_text()).get("debian_release", "")
    except (OSError, ValueError, AttributeError):
        return ""
    return release if isinstance(release, str) and re.fullmatch(r"[a-z]+(-[a-z]+)?", release) else ""
