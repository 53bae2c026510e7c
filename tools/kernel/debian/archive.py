"""Debian's archive as the kernel tools read it, through apt itself: a
private apt state per release and architecture under the kernel cache
(its own lists, package cache and empty dpkg status, as Debian's chdist
keeps them), fed with the Debian archives of this machine's apt sources
and the keyrings they name, and the machine's apt configuration (its
proxies, its Valid-Until policy). A state is refreshed only when asked, or
when its lists are older than LISTS_MAX_AGE or past their Valid-Until:
otherwise a run reads what apt already holds, and writes nothing there.
apt verifies every signature and hash; this module picks the kernels and
keeps them unpacked (their modules only for runs that load them), each
file's SHA256 recorded and checked again before every use.
docs/archive.md says more.
"""
from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import functools
import json
import os
import re
import shutil
import stat
import sys
import tempfile
import threading
import time
from pathlib import Path
from collections.abc import Callable
from typing import IO

from ..process import ending
from . import verified
from .verified import sha256_of
from ..process.errors import say, shown

DEBIAN_KEYRING = Path("/usr/share/keyrings/debian-archive-keyring.gpg")
# Downloads at once from the archive: a few, to be gentle on the mirror.
DOWNLOADS_AT_ONCE = 4
TIMEOUT = 600  # seconds for one apt-get: a kernel package is large
# How long an apt state's lists are read as they are before the archive
# is asked again: a suite's kernels change a few times a month, and the
# security suite's lists carry their own end (Valid-Until), which also
# brings a refresh. man/check-kernel.1 and man/kernel-matrix.1 state it.
LISTS_MAX_AGE = 24 * 3600
# In an apt state: when apt last refreshed the lists, from which sources,
# what it said, and what the tools read from them then.
REFRESHED = "refreshed.json"
# Beside the states: apt's answer of where the machine's sources are.
SOURCES_RECORD = "sources.json"
# What the archive path needs, as packages.need takes it.
NEEDS = ("apt-get=apt", "apt-cache=apt", "dpkg-deb=dpkg", f"{DEBIAN_KEYRING}=debian-archive-keyring",
         "/usr/lib/python3/dist-packages/apt_pkg*.so=python3-apt")


# From 7.2 on, Debian splits a kernel into packages: linux-image-RELEASE
# holds nothing but its dependencies on linux-binary-RELEASE (the image;
# linux-binary-unsigned-RELEASE beside a signed one), linux-base-RELEASE
# (the config, and the files kmod reads beside the modules) and
# linux-modules-RELEASE (the modules). Before, linux-image-RELEASE held
# them all.
IMAGE_PART, CONFIG_PART, MODULES_PART = "linux-binary-", "linux-base-", "linux-modules-"
KERNEL_PREFIXES = ("linux-image-", IMAGE_PART, CONFIG_PART, MODULES_PART)
# What kmod writes into lib/modules/VERSION, and what it reads there:
# kept beside a split kernel's modules, and in an initramfs's scratch tree.
KMOD_INPUTS = ("modules.builtin", "modules.builtin.modinfo", "modules.order")
# The release whose packages resolve what a release lacks: experimental
# holds only what is newer than unstable.
RESOLVED_FROM = {"experimental": "sid"}


class ArchiveError(Exception):
    """The archive could not give what was asked: the reason is the message."""


class Absent(ArchiveError):
    """The archive has no such thing (a 404, a release, an architecture or
    a package it does not list): what asked for it cannot be judged here."""


# The run is being stopped by a signal: no child starts any more.
Stopped = ending.Stopping


# The run's children: ending's one registry.
CHILDREN = ending.CHILDREN
CACHES: set = set()


def discard_all() -> None:
    """What a signal leaves to do: remove every half-written file of the run."""
    for cache in list(CACHES):
        cache.discard()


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


def compare_versions(a: str, b: str) -> int:
    """Negative, zero or positive as Debian version `a` sorts before, with
    or after `b`: apt's own comparison."""
    return apt_pkg().version_compare(a, b)


class Version(str):
    """A Debian version string that sorts as dpkg sorts it."""

    def __lt__(self, other: str) -> bool:
        return compare_versions(self, other) < 0

    def __gt__(self, other: str) -> bool:
        return compare_versions(self, other) > 0

    def __le__(self, other: str) -> bool:
        return compare_versions(self, other) <= 0

    def __ge__(self, other: str) -> bool:
        return compare_versions(self, other) >= 0


# The machine's apt sources, as apt reads them.


@dataclasses.dataclass(frozen=True)
class Source:
    """One enabled `deb` source: an archive and the suites read from it."""

    uri: str
    suites: tuple[str, ...]
    components: tuple[str, ...]
    signed_by: str = ""  # a keyring file or an inline key, or "" for apt's trusted keys


def machine_sources(etc: Path) -> list[Source]:
    """Every enabled `deb` archive of an apt configuration directory, in
    apt's order, as `apt-get indextargets` lists the entries that apt
    itself parsed (both styles, options, disabled entries, deb-src)."""
    with tempfile.TemporaryDirectory(prefix="apt-sources.") as empty:
        # No lists and no status: apt has no package cache to build for it.
        args = ["apt-get", "-o", f"Dir::Etc::SourceList={etc}/sources.list", "-o", f"Dir::Etc::SourceParts={etc}/sources.list.d",
                "-o", f"Dir::State::Lists={empty}", "-o", "Dir::State::status=/dev/null", "-o", "Dir::Cache::pkgcache=",
                "indextargets", "--no-release-info", "--format", "$(TARGET_OF)\t$(REPO_URI)\t$(RELEASE)\t$(COMPONENT)\t$(SOURCESENTRY)"]
        status, out, err = CHILDREN.run(args, 60)
    if status != 0:
        raise ArchiveError(f"apt could not read the sources in {etc}: {_last_line(err)}")
    suites: dict[tuple[str, str], list] = {}
    for line in out.splitlines():
        fields = line.split("\t")
        if len(fields) != 5 or fields[0] != "deb":
            continue
        _, uri, suite, component, entry = fields
        key = (uri, entry)
        suites.setdefault(key, [[], []])
        for value, values in ((suite, suites[key][0]), (component, suites[key][1])):
            if value not in values:
                values.append(value)
    return [Source(uri, tuple(s), tuple(c), _signed_by(entry)) for (uri, entry), (s, c) in suites.items()]


def _sources_files(etc: Path) -> list[list]:
    """The files apt reads the sources from (sources.list, the directory
    sources.list.d and each entry of it), each with what the file system
    says of it: any edit, addition or removal changes it."""
    parts = etc / "sources.list.d"
    found: list[list] = []
    for path in (etc / "sources.list", parts, *sorted(parts.glob("*"))):
        try:
            status = path.stat()
            found.append([str(path), status.st_size, status.st_mtime_ns, status.st_ctime_ns, status.st_ino])
        except OSError:
            found.append([str(path)])
    return found


def recorded_sources(etc: Path, record: Path, refresh: bool = False) -> list[Source]:
    """machine_sources(etc), as apt listed them at most LISTS_MAX_AGE ago
    (RECORD keeps its answer) while none of the files it read has changed
    since; else, or with REFRESH, apt is asked again and its answer kept.
    A warm run then starts no apt to learn where the archive is."""
    files = _sources_files(etc)
    if not refresh:
        try:
            kept = json.loads(record.read_text())
            if kept["etc"] == str(etc) and kept["files"] == files and 0 <= time.time() - kept["time"] < LISTS_MAX_AGE:
                return [Source(uri, tuple(suites), tuple(components), signed_by)
                        for uri, suites, components, signed_by in kept["sources"]
                        if all(isinstance(x, str) for x in (uri, *suites, *components, signed_by))]
        except (OSError, ValueError, KeyError, TypeError, RecursionError):
            pass
    sources = machine_sources(etc)
    answer = {"etc": str(etc), "files": files, "time": time.time(),
              "sources": [[s.uri, list(s.suites), list(s.components), s.signed_by] for s in sources]}
    with contextlib.suppress(OSError):
        write_atomically(record, json.dumps(answer, indent=0).encode())
    return sources


def _signed_by(entry: str) -> str:
    """The Signed-By of the source entry apt names as FILE:N (the Nth
    stanza of a .sources file, the Nth line of a .list file): apt does not
    list it."""
    path, _, number = entry.rpartition(":")
    try:
        text = Path(path).read_text(errors="replace")
        index = int(number) - 1
    except (OSError, ValueError):
        return ""
    if not path.endswith(".sources"):
        lines = text.splitlines()
        found = re.search(r"\[[^]]*signed-by=([^\s\]]+)", lines[index]) if 0 <= index < len(lines) else None
        return found[1] if found else ""
    uncommented = "\n".join(line for line in text.splitlines() if not line.startswith("#"))
    stanzas = [s for s in re.split(r"\n[ \t]*\n", uncommented) if s.strip()]
    if not 0 <= index < len(stanzas):
        return ""
    return apt_pkg().TagSection(stanzas[index].strip("\n") + "\n").get("Signed-By", "").strip()


def _is_security(suite: str) -> bool:
    return suite.endswith("-security") or suite.endswith("/updates")


@dataclasses.dataclass(frozen=True)
class Archives:
    """Debian's release archive and its security archive, as apt reads them."""

    release: Source
    security: Source | None

    def suites(self, release: str) -> list[tuple[str, Source]]:
        """A release's suites in the order judged: the release, -updates,
        -security."""
        found = [(release, self.release), (f"{release}-updates", self.release)]
        if self.security:
            found.append((f"{release}-security", self.security))
        return found


def find_archives(sources: list[Source], releases: tuple[str, ...] = ()) -> Archives:
    """The release archive and the security archive among the machine's
    sources: the first that serves one of `releases` (or its -updates, or
    its -security), else the first of any release (or its -security)."""
    usable = [s for s in sources if not s.uri.startswith(("cdrom:", "file:", "copy:"))]

    def first(wanted) -> Source | None:
        return next((s for s in usable if any(wanted(x) for x in s.suites)), None)

    release = first(lambda x: x in releases or x.removesuffix("-updates") in releases)
    release = release or first(lambda x: not _is_security(x) and re.fullmatch(r"[a-z]+(-updates)?", x))
    security = first(lambda x: _is_security(x) and re.split(r"[-/]", x)[0] in releases) or first(_is_security)
    if release is None:
        raise ArchiveError("found no Debian archive in this machine's apt sources")
    return Archives(release, security)


def machine_release() -> str:
    """This machine's Debian release, "" when /etc/os-release names none."""
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("VERSION_CODENAME="):
                return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return ""


def _full_temporary(said: str) -> str | None:
    """What apt's failure is when the temporary directory is full: gpgv
    finds no room there to check a signature, and apt calls the archive
    unsigned."""
    where = os.environ.get("TMPDIR") or tempfile.gettempdir()  # (which passes over a full one)
    try:
        room = os.statvfs(where)
    except OSError:
        return None
    if room.f_bavail * room.f_frsize >= 1 << 20:
        return None
    return f"the temporary directory {where} is full (apt said: {said})"


def _last_line(text: str) -> str:
    """What apt said of its failure: its first error, else its last line,
    without the level and the mirror's address."""
    said = [line.strip() for line in text.splitlines() if line.strip()]
    errors = [line for line in said if line.startswith("E:")]
    line = re.sub(r"^[EWN]: ", "", (errors[:1] or said[-1:] or ["no output"])[0])
    return re.sub(r"\s+", " ", re.sub(r"\s*\[IP: [^]]*\]$", "", line))


# The cache of unpacked kernels.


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


def _replace(temporary: Path, final: Path) -> None:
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


def _manifest(directory: Path) -> dict[str, list]:
    files = {}
    for path in sorted(directory.rglob("*")):
        if path.is_file() and not path.is_symlink():
            files[str(path.relative_to(directory))] = [path.stat().st_size, sha256_of(path)]
    return files


# apt, privately.


class AptState:
    """apt's view of one release for one Debian architecture: the release,
    its -updates and its -security suites, in a directory of its own
    (sources, lists, package cache, an empty dpkg status), read with the
    machine's apt configuration otherwise."""

    def __init__(self, path: Path, archives: Archives, release: str, arch: str):
        self.path, self.archives, self.release, self.arch = path, archives, release, arch
        self.suites = archives.suites(release)
        self.said: list[str] = []
        self.updated = False  # asked the archive in this run
        # PACKAGE=VERSION: what apt said of each .deb the archive answered
        # 404 for since the last refresh, which is not asked for again
        # until the next.
        self.absent: dict[str, str] = {}
        self._record: dict | None = None  # what REFRESHED holds
        self._record_lock = threading.Lock()
        # The linux-image-* stanzas as apt gave them at the last refresh.
        self.kernels: list[dict[str, str]] | None = None

    def options(self) -> list[str]:
        d = self.path
        settings = {
            "Dir::State": d, "Dir::State::Lists": d / "lists", "Dir::State::status": d / "status",
            "Dir::Cache": d / "cache", "Dir::Cache::Archives": d / "cache" / "archives",
            # No package cache kept (35 MB a state): apt builds it in memory
            # for the refresh and the downloads, and a run whose lists are
            # fresh reads what the refresh recorded instead.
            "Dir::Cache::pkgcache": "", "Dir::Cache::srcpkgcache": "",
            "Dir::Etc::SourceList": d / "sources.list", "Dir::Etc::SourceParts": d / "sources.list.d",
            "Dir::Etc::Preferences": d / "preferences", "Dir::Etc::PreferencesParts": d / "preferences.d",
            "APT::Architecture": self.arch, "APT::Architectures": self.arch,
            "Acquire::Languages": "none", "Acquire::GzipIndexes": "true",
            "Acquire::IndexTargets::deb::Contents-deb::DefaultEnabled": "false",
            "Acquire::IndexTargets::deb::DEP-11::DefaultEnabled": "false",
            "Acquire::IndexTargets::deb::DEP-11-icons::DefaultEnabled": "false",
        }
        if os.geteuid() == 0:
            # apt's downloads would run as _apt, which may not write here.
            settings["APT::Sandbox::User"] = "root"
        return [arg for key, value in settings.items() for arg in ("-o", f"{key}={value}")]

    def _sources(self) -> str:
        stanzas = []
        for source in dict.fromkeys(source for _, source in self.suites):
            suites = " ".join(suite for suite, s in self.suites if s == source)
            stanza = f"Types: deb\nURIs: {source.uri}\nSuites: {suites}\nComponents: main\n"
            if source.signed_by:
                lines = source.signed_by.splitlines()
                stanza += "Signed-By: " + "\n ".join([lines[0]] + [line.strip() or "." for line in lines[1:]]) + "\n"
            stanzas.append(stanza)
        return "\n".join(stanzas)

    def _files(self) -> tuple[tuple[str, str], ...]:
        return (("status", ""), ("sources.list", ""), ("sources.list.d/archive.sources", self._sources()))

    def update(self) -> list[str]:
        """Brings the lists up to date with `apt-get update` (each InRelease
        asked for again; unchanged ones cost a 304), and keeps what apt
        said: Archive._read judges each suite from it and from the lists
        apt holds after it. Raises ArchiveError when apt did not end."""
        (self.path / REFRESHED).unlink(missing_ok=True)
        self.kernels, self.absent, self._record = None, {}, None
        (self.path / "cache" / "pkgcache.bin").unlink(missing_ok=True)  # an older cache's
        for sub in ("lists/partial", "cache/archives/partial", "sources.list.d", "preferences.d"):
            (self.path / sub).mkdir(parents=True, exist_ok=True)
        for name, text in self._files():
            file = self.path / name
            if not file.is_file() or file.read_text() != text:
                write_atomically(file, text.encode())
        self.updated = True
        status, out, err = CHILDREN.run(["apt-get", *self.options(), "-qq", "update"], TIMEOUT)
        if status is None:
            raise ArchiveError(f"apt-get update for {self.release} {self.arch} did not end within {TIMEOUT} s")
        self.said = [line.strip() for line in (out + err).splitlines() if line.strip()]
        return self.said

    def record(self, indexed: set[str]) -> None:
        """Keeps what apt said at this refresh, whose lists held, and the
        kernels' stanzas apt gives from them (what every run reads, which
        apt-cache takes a tenth of a second to give): later runs read them
        as they are until they are stale. Lists whose stanzas apt cannot
        give are not kept: the next run refreshes them."""
        try:
            self.kernels = self.stanzas(*KERNEL_PREFIXES)
        except ArchiveError:
            return
        held = [suite for suite, source in self.suites if self.has_release_file(suite, source)]
        self._record = {"time": time.time(), "sources": self._sources(), "said": self.said, "suites": held,
                        "indexed": sorted(indexed), "prefixes": list(KERNEL_PREFIXES), "kernels": self.kernels,
                        "absent": self.absent}
        self._write_record()

    def _write_record(self) -> None:
        write_atomically(self.path / REFRESHED, json.dumps(self._record, indent=0).encode())

    def found_absent(self, wanted: str, said: str) -> None:
        """Keeps that the archive answered 404 for PACKAGE=VERSION, with
        the lists it was read from: a later run reading them takes the
        answer as it stands."""
        with self._record_lock:
            self.absent[wanted] = said
            if self._record is not None:
                self._write_record()

    def recorded(self, max_age: float) -> dict | None:
        """What apt said when it last refreshed the lists, and the kernels'
        stanzas, if they may be read as they are: refreshed less than
        MAX_AGE seconds ago from the same sources, every InRelease it held
        then still there, none past its Valid-Until (unless apt's
        configuration says not to check); else None, and the lists are
        refreshed."""
        try:
            record = json.loads((self.path / REFRESHED).read_text())
            if not isinstance(record, dict):
                return None
            if not 0 <= time.time() - record["time"] < max_age:
                return None
            if record["sources"] != self._sources() or not all(isinstance(line, str) for line in record["said"] + record["indexed"]):
                return None
            if record["prefixes"] != list(KERNEL_PREFIXES):
                return None  # the stanzas of other packages than those now read
            if not all(isinstance(stanza, dict) and isinstance(stanza.get("Package"), str) and isinstance(stanza.get("Version"), str)
                       for stanza in record["kernels"]):
                return None
            if not all(isinstance(said, str) for said in record["absent"].values()):
                return None
            for name, text in self._files():
                if (self.path / name).read_text() != text:
                    return None
            check_dates = apt_pkg().config.find_b("Acquire::Check-Valid-Until", True)
            for suite, source in self.suites:
                if suite not in record["suites"]:
                    continue
                if not self.has_release_file(suite, source):
                    return None
                if check_dates and not _still_valid(self._release_file(suite, source).read_text(errors="replace")):
                    return None
            return record
        except (OSError, ValueError, KeyError, TypeError, AttributeError, RecursionError):
            return None

    def _release_file(self, suite: str, source: Source) -> Path:
        return self.path / "lists" / apt_pkg().uri_to_filename(f"{source.uri.rstrip('/')}/dists/{suite}/InRelease")

    def said_of(self, suite: str) -> list[str]:
        pattern = re.compile(rf"\s{re.escape(suite)}\s+(In)?Release\b|/dists/{re.escape(suite)}/")
        return [line for line in self.said if pattern.search(line)]

    def has_release_file(self, suite: str, source: Source) -> bool:
        return self._release_file(suite, source).is_file()

    def index_suites(self) -> set[str]:
        """The suites whose Packages index for the architecture apt holds."""
        status, out, err = self.apt("apt-get", "indextargets", "--format", "$(RELEASE)\t$(IDENTIFIER)")
        if status != 0:
            raise ArchiveError(f"apt-get indextargets: {_last_line(err)}")
        return {line.split("\t")[0] for line in out.splitlines() if line.endswith("\tPackages")}

    def apt(self, command: str, *args: str, cwd: Path | None = None, timeout: float = TIMEOUT) -> tuple[int | None, str, str]:
        return CHILDREN.run([command, *self.options(), *args], timeout, cwd=cwd)

    def stanzas(self, *prefixes: str) -> list[dict[str, str]]:
        """Every version apt knows of every package whose name starts with
        one of `prefixes`, as `apt-cache show` gives them (or gave them,
        for the kernels' packages, at the last refresh)."""
        if self.kernels is not None and all(prefix.startswith(KERNEL_PREFIXES) for prefix in prefixes):
            return [dict(stanza) for stanza in self.kernels if stanza["Package"].startswith(prefixes)]
        names: set[str] = set()
        for prefix in prefixes:
            status, out, err = self.apt("apt-cache", "pkgnames", prefix)
            if status != 0:
                raise ArchiveError(f"apt-cache pkgnames: {_last_line(err)}")
            names.update(out.split())
        if not names:
            return []
        status, out, err = self.apt("apt-cache", "show", *sorted(names))
        if status != 0:
            raise ArchiveError(f"apt-cache show: {_last_line(err)}")
        stanzas = parse_stanzas(out)
        for stanza in stanzas:
            stanza["_release"] = self.release
        return stanzas

    def wipe(self) -> None:
        """Forgets the lists and the package cache: the next update fetches
        them anew."""
        (self.path / REFRESHED).unlink(missing_ok=True)
        self.kernels, self.absent, self._record = None, {}, None
        for sub in ("lists", "cache"):
            shutil.rmtree(self.path / sub, ignore_errors=True)


def _still_valid(release_file: str) -> bool:
    """Whether a Release file's Valid-Until, if it has one, is still ahead."""
    found = re.search(r"^Valid-Until:\s*(.+?)\s*$", release_file, re.M)
    if found is None:
        return True
    until = apt_pkg().str_to_time(found[1])
    return until is not None and until > time.time()


def _fields(section) -> dict[str, str]:
    return {key: section[key] for key in section.keys()}


def parse_stanzas(text: str) -> list[dict[str, str]]:
    """The stanzas of `apt-cache show`'s output (or of a Packages index),
    each as its fields."""
    section = apt_pkg().TagSection
    return [_fields(section(block.strip("\n") + "\n")) for block in re.split(r"\n\s*\n", text) if block.strip()]


# How a download goes: (url, bytes so far, size or None, ended), ended
# None while it runs, then True or False.
Progress = Callable[[str, int, "int | None", "bool | None"], None]


class Archive:
    """Reads Debian's archive through apt, into the kernel cache."""

    def __init__(self, archives: Archives, cache: Cache, refresh: bool = False):
        self.archives = archives
        self.cache = cache
        self.refresh = refresh  # every state's lists refreshed, however fresh
        self._downloads = threading.BoundedSemaphore(DOWNLOADS_AT_ONCE)
        self._states: dict[tuple[str, str], dict] = {}
        self._states_lock = threading.Lock()
        self.notes: list[str] = []
        self._notes_lock = threading.Lock()
        # Told of each download as it goes.
        self.progress: Progress | None = None

    def note(self, text: str) -> None:
        with self._notes_lock:
            self.notes.append(text)

    def state(self, release: str, arch: str) -> AptState:
        """The release's apt state for the architecture, brought up to date
        once per run when stale or asked (as _read does); raises Absent
        when the archive has no such release or the release no such
        architecture."""
        with self._states_lock:
            slot = self._states.setdefault((release, arch), {"lock": threading.Lock()})
        with slot["lock"]:
            if "state" not in slot and "error" not in slot:
                state = AptState(self.cache.apt / f"{release}_{arch}", self.archives, release, arch)
                try:
                    self._read(state, again=True)
                    slot["state"] = state
                except ArchiveError as error:
                    slot["error"] = error
        if "error" in slot:
            raise slot["error"]
        return slot["state"]

    def _read(self, state: AptState, again: bool) -> None:
        """Reads the state's lists: those apt holds when they are fresh
        (what apt said at their refresh stands), else refreshed first."""
        recorded = None if self.refresh else state.recorded(LISTS_MAX_AGE)
        with_index: set[str] | None
        if recorded is None:
            state.update()
            try:
                with_index = state.index_suites()
            except ArchiveError:
                with_index = None
        else:
            state.said, state.kernels, with_index = recorded["said"], recorded["kernels"], set(recorded["indexed"])
            state.absent, state._record = recorded["absent"], recorded
        if with_index is None and again:
            # A list or package cache that apt cannot read: fetched anew.
            state.wipe()
            return self._read(state, again=False)
        absent = None
        held = True  # every suite read, or known to be absent
        for suite, source in state.suites:
            said = state.said_of(suite)
            if not state.has_release_file(suite, source):
                if any("does not have a Release file" in line or " 404 " in line for line in said):
                    if suite == state.release:
                        absent = Absent(f"the archive has no {suite}")
                        break
                    continue
                apt_said = _last_line("\n".join(said)) if said else "apt could not read it"
                raise ArchiveError(f"{source.uri} {suite}: " + (_full_temporary(apt_said) or apt_said))
            if with_index is None:
                raise ArchiveError(f"apt could not read the lists of {state.release} {state.arch}")
            if said:
                held = False
                self.note(f"{suite}: {_last_line(chr(10).join(said))}")
            if suite not in with_index and suite == state.release:
                absent = Absent(f"{suite}'s archive has no {state.arch}")
                break
        if recorded is None and held:
            # Lists that apt could not refresh are not kept as fresh: the
            # next run asks the archive again. An absence is kept.
            state.record(with_index or set())
        if absent is not None:
            raise absent

    def kernel_stanzas(self, release: str, arch: str) -> list[dict[str, str]]:
        """The stanzas of the kernels' packages (linux-image-*, and the
        parts of the split layout) of a release's suites for one Debian
        architecture; experimental's followed by unstable's, from which
        what it lacks is resolved (each stanza's _release says whose)."""
        stanzas = self._kernel_stanzas(release, arch)
        under = RESOLVED_FROM.get(release)
        if under:
            with contextlib.suppress(Absent):
                stanzas = stanzas + self._kernel_stanzas(under, arch)
        return stanzas

    def _kernel_stanzas(self, release: str, arch: str) -> list[dict[str, str]]:
        state = self.state(release, arch)
        try:
            return state.stanzas(*KERNEL_PREFIXES)
        except ArchiveError:
            # The package cache or a list broke since the update: anew.
            state.wipe()
            self._read(state, again=False)
            return state.stanzas(*KERNEL_PREFIXES)

    def package_stanza(self, release: str, arch: str, package: str) -> dict[str, str]:
        """The newest version of a package in a release (its -updates and
        -security included) for an architecture."""
        stanzas = [s for s in self.state(release, arch).stanzas(package) if s.get("Package") == package]
        if not stanzas:
            raise Absent(f"{release} has no {package} for {arch}")
        return _newest(stanzas)

    def download(self, stanza: dict[str, str], work: Path) -> Path:
        """The package's .deb, downloaded by apt into WORK and verified by
        it against the signed index (lists read as they were, which apt
        cannot use for it, refreshed first); raises Absent on a 404."""
        package, version, arch = stanza["Package"], stanza["Version"], stanza.get("Architecture", "")
        release = stanza.get("_release", "")
        state = self.state(release, arch)
        name = f"{package}_{version.split(':')[-1]}_{arch}.deb"
        size = int(stanza["Size"]) if stanza.get("Size", "").isdigit() else None
        wanted = f"{package}={version}"
        while True:
            if wanted in state.absent:
                raise Absent(state.absent[wanted])
            with self._downloads, self._watched(name, work, size) as watched:
                status, out, err = state.apt("apt-get", "-qq", "download", f"{package}={version}", cwd=work)
                debs = list(work.glob("*.deb"))
                watched["ok"] = status == 0 and len(debs) == 1
            if watched["ok"]:
                return debs[0]
            said = _last_line(out + err) if status is not None else f"apt-get did not end within {TIMEOUT} s"
            if " 404 " in said:
                state.found_absent(wanted, said)
                raise Absent(said)
            if state.updated:
                raise ArchiveError(said)
            # Lists read as they were, which apt could not use (a damaged
            # one): refreshed, and the download tried once more.
            for deb in debs:
                deb.unlink()
            self._refresh_read(state)

    def _refresh_read(self, state: AptState) -> None:
        """Refreshes a state whose lists were read as they were, once in a
        run, whichever thread asks first."""
        with self._states[(state.release, state.arch)]["lock"]:
            if not state.updated:
                state.wipe()
                self._read(state, again=False)

    @contextlib.contextmanager
    def _watched(self, name: str, work: Path, size: int | None):
        """Tells `progress` of a download into WORK while it runs, from the
        bytes apt has written so far; then whether it ended well."""
        if self.progress is None:
            yield {"ok": False}
            return
        progress: Progress = self.progress
        ended = threading.Event()
        watched = {"ok": False}

        def written() -> int:
            return sum(f.stat().st_size for f in work.rglob("*") if f.is_file())

        def watch() -> None:
            while not ended.wait(0.2):
                with contextlib.suppress(OSError):
                    progress(name, written(), size, None)

        progress(name, 0, size, None)
        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            yield watched
        finally:
            ended.set()
            watcher.join()
            got = 0
            with contextlib.suppress(OSError):
                got = written()
            progress(name, got, size, watched["ok"])

    def fetch_kernel(self, stanza: dict[str, str], modules: bool = True, stanzas: list[dict[str, str]] | None = None) -> Kernel:
        """The unpacked kernel of a package stanza, from the cache when its
        files (its modules too, when they will be used) still hash as
        recorded, else downloaded and unpacked anew: its modules only when
        they will be used (the package is fetched again the day they are).
        A kernel of the split layout is fetched from its parts, found among
        `stanzas` (else the release's), its modules only when they will be
        used."""
        if split_layout(stanza):
            if stanzas is None:
                stanzas = self.kernel_stanzas(stanza.get("_release", ""), stanza.get("Architecture", ""))
            return self._fetch_parts(layout(stanza, stanzas), modules)
        package, version, arch = stanza["Package"], stanza["Version"], stanza.get("Architecture", "")
        sha = stanza.get("SHA256", "")
        if not sha:
            raise ArchiveError(f"{package} {version}: the index gives no SHA256")
        kernel = self.cache.cached_kernel(package, version, arch, sha, modules)
        if kernel:
            return kernel
        work = self.cache.scratch("kernel-")
        try:
            deb = self.download(stanza, work)
            files, out = work / "files", work / "kernel"
            unpack(deb, files, modules)
            deb.unlink()
            release = unpacked_kernel(files, out, f"{package} {version}")
            manifest = {"package": package, "version": version, "arch": arch, "release": release, "deb_sha256": sha,
                        "modules": modules, "debian_release": stanza.get("_release", ""), "files": _manifest(out)}
            (out / "manifest.json").write_text(json.dumps(manifest, indent=0))
            final = self.cache.kernel_dir(package, version, arch)
            _replace(out, final)
            return Kernel(final, package, version, arch, release)
        finally:
            self.cache.done_with(work)

    def _fetch_parts(self, parts: Layout, modules: bool) -> Kernel:
        """A kernel of the split layout: its image and config (and, when
        they will be used, its modules) from the packages that hold them,
        each .deb verified by apt and recorded by its SHA256. Modules asked
        for later are added to the kernel already in the cache."""
        stanza = parts.kernel
        package, version, arch, sha = stanza["Package"], stanza["Version"], stanza.get("Architecture", ""), stanza.get("SHA256", "")
        if not sha:
            raise ArchiveError(f"{package} {version}: the index gives no SHA256")
        for part in parts.needed(modules):
            if not part.get("SHA256"):
                raise ArchiveError(f"{part['Package']} {part['Version']}: the index gives no SHA256")
        kernel = self.cache.cached_kernel(package, version, arch, sha, modules, parts.debs(True))
        if kernel:
            return kernel
        held = self.cache.cached_kernel(package, version, arch, sha, False, parts.debs(True)) if modules else None
        what = f"{package} {version}"
        work = self.cache.scratch("kernel-")
        try:
            unpacked: dict[str, Path] = {}
            for part in [parts.config, parts.modules] if held else parts.needed(modules):
                files, downloads = work / f"files-{len(unpacked)}", work / f"deb-{len(unpacked)}"
                downloads.mkdir()
                deb = self.download(part, downloads)
                status, _, err = CHILDREN.run(["dpkg-deb", "-x", str(deb), str(files)])
                if status != 0:
                    raise ArchiveError(f"{part['Package']} {part['Version']}: dpkg-deb could not unpack it: {err.strip()}")
                deb.unlink()
                unpacked[part["Package"]] = files
            config, binary, more = (unpacked.get(parts.config["Package"]), unpacked.get(parts.image["Package"]),
                                    unpacked.get(parts.modules["Package"]))
            assert config is not None
            final = self.cache.kernel_dir(package, version, arch)
            if held:
                assert more is not None
                manifest = json.loads((final / "manifest.json").read_text())
                modules_dir = work / "modules"
                added_modules(more, config, modules_dir, held.release, what)
                if (final / "modules").exists():
                    _replace(modules_dir, final / "modules")  # what a cut-short run left
                else:
                    os.rename(modules_dir, final / "modules")
                manifest["files"].update({f"modules/{name}": entry for name, entry in _manifest(final / "modules").items()})
                manifest["debs"] = parts.debs(True)
                write_atomically(final / "manifest.json", json.dumps(manifest, indent=0).encode())
                return Kernel(final, package, version, arch, held.release)
            assert binary is not None
            out = work / "kernel"
            release = assembled_kernel(binary, config, more, out, what)
            manifest = {"package": package, "version": version, "arch": arch, "release": release, "deb_sha256": sha,
                        "debs": parts.debs(modules), "debian_release": stanza.get("_release", ""), "files": _manifest(out)}
            (out / "manifest.json").write_text(json.dumps(manifest, indent=0))
            _replace(out, final)
            return Kernel(final, package, version, arch, release)
        finally:
            self.cache.done_with(work)


def _image_in(files: Path) -> tuple[Path, str] | None:
    """The kernel image of an unpacked package and its release string:
    /boot/vmlinuz-RELEASE, or (the split layout's linux-binary-*)
    /usr/lib/modules/RELEASE/vmlinuz; None when it holds none."""
    images = sorted((files / "boot").glob("vmlinu[xz]-*"))
    if images:
        return images[0], images[0].name.split("-", 1)[1]
    images = sorted((files / "usr" / "lib" / "modules").glob("*/vmlinu[xz]"))
    return (images[0], images[0].parent.name) if images else None


def _config_in(files: Path, release: str) -> Path | None:
    """The kernel's config in an unpacked package: /boot/config-RELEASE,
    or (the split layout's linux-base-*) /usr/lib/modules/RELEASE/config."""
    found = sorted((files / "boot").glob("config-*")) + sorted((files / "usr" / "lib" / "modules" / release).glob("config"))
    return found[0] if found else None


def _modules_in(files: Path, release: str) -> Path | None:
    """The tree of an unpacked package's modules, lib/modules/RELEASE or
    usr/lib/modules/RELEASE, when it holds any module."""
    for tree in (files / "lib" / "modules" / release, files / "usr" / "lib" / "modules" / release):
        if tree.is_dir() and any(tree.glob("kernel")):
            return tree
    return None


# The package's files, without its modules: its data as dpkg-deb gives
# it, /boot only taken out of it by tar.
_BOOT_ONLY = 'set -o pipefail; dpkg-deb --fsys-tarfile "$1" | tar -x -C "$2" --wildcards "./boot/*"'


def unpack(deb: Path, files: Path, modules: bool = True) -> None:
    """Unpacks a kernel package into FILES: all of it, or only /boot."""
    if modules:
        args = ["dpkg-deb", "-x", str(deb), str(files)]
    else:
        files.mkdir(parents=True, exist_ok=True)
        args = ["bash", "-c", _BOOT_ONLY, "unpack", str(deb), str(files)]
    status, _, err = CHILDREN.run(args)
    if status != 0:
        said = (err.strip().splitlines() or [f"status {status}"])[-1]
        raise ArchiveError(f"{deb.name}: dpkg-deb could not unpack it: {said}")


def unpacked_kernel(files: Path, out: Path, what: str) -> str:
    """Moves an unpacked kernel package's image, config and modules into
    OUT in the cache's layout (vmlinuz, config, package,
    modules/lib/modules/RELEASE); its kernel release string. A package of
    the split layout's image alone (linux-binary-*) has neither config nor
    modules: the image is enough to judge. A package that holds no image
    says which does, when its control file names it."""
    found = _image_in(files)
    config = _config_in(files, found[1]) if found else None
    if found is None or (config is None and not found[0].is_relative_to(files / "usr")):
        elsewhere = _image_elsewhere(files)
        raise ArchiveError(f"{what} holds no kernel image{': ' + elsewhere if elsewhere else ' and config in /boot'}")
    image, release = found
    out.mkdir()
    os.rename(image, out / "vmlinuz")
    if config is not None:
        os.rename(config, out / "config")
    (out / "package").write_text(f"{what}\n")
    tree = _modules_in(files, release)
    if tree is not None:
        (out / "modules" / "lib" / "modules").mkdir(parents=True)
        os.rename(tree, out / "modules" / "lib" / "modules" / release)
    return release


def _image_elsewhere(files: Path) -> str:
    """Where the image of a package without one is, as its own control
    file (which dpkg-deb -R unpacks into DEBIAN/) names it: "" when it
    names nothing of the split layout."""
    control = files / "DEBIAN" / "control"
    try:
        stanza = _fields(apt_pkg().TagSection(control.read_text(errors="replace").strip("\n") + "\n"))
    except (OSError, ValueError, ArchiveError):
        return ""
    named = _depends(stanza)
    binary = next((name for name, _ in named if name.startswith("linux-binary-")), None)
    if binary:
        release = binary.removeprefix(IMAGE_PART)
        return f"from 7.2 on, Debian's kernel packages leave it to {binary} (and the modules to {MODULES_PART}{release})"
    image = next((name for name, _ in named if name.startswith("linux-image-")), None)
    if image is None:
        return ""
    if not any(name.startswith(CONFIG_PART) for name, _ in named):
        return f"it is a meta package: its kernel's package {image} holds the image"
    # The split layout's metas name linux-base-FLAVOUR beside the kernel.
    release = image.removeprefix("linux-image-")
    return (f"it is a meta package, and its kernel {image} holds none either: from 7.2 on, "
            f"{IMAGE_PART}{release} holds the image (and {MODULES_PART}{release} the modules)")


def assembled_kernel(binary: Path, base: Path, modules: Path | None, out: Path, what: str) -> str:
    """A kernel of the split layout put together in OUT in the cache's
    layout from its unpacked parts: the image of linux-binary-*, the config
    of linux-base-*, and the modules of linux-modules-* when given; its
    kernel release string."""
    found = _image_in(binary)
    if found is None:
        raise ArchiveError(f"{what}: its linux-binary package holds no kernel image")
    image, release = found
    config = _config_in(base, release)
    if config is None:
        raise ArchiveError(f"{what}: its linux-base package holds no config of {release}")
    out.mkdir()
    os.rename(image, out / "vmlinuz")
    os.rename(config, out / "config")
    (out / "package").write_text(f"{what}\n")
    if modules is not None:
        added_modules(modules, base, out / "modules", release, what)
    return release


def added_modules(modules: Path, base: Path, out: Path, release: str, what: str) -> None:
    """OUT/lib/modules/RELEASE made of an unpacked linux-modules-* and
    the files kmod reads beside the modules, which linux-base-* holds
    (modules.builtin, modules.order)."""
    tree = _modules_in(modules, release)
    if tree is None:
        raise ArchiveError(f"{what}: its linux-modules package holds no modules of {release}")
    (out / "lib" / "modules").mkdir(parents=True)
    os.rename(tree, out / "lib" / "modules" / release)
    for name in KMOD_INPUTS:
        for place in (base / "usr" / "lib" / "modules" / release / name, base / "lib" / "modules" / release / name):
            if place.is_file() and not (out / "lib" / "modules" / release / name).exists():
                os.rename(place, out / "lib" / "modules" / release / name)


@contextlib.contextmanager
def machine_archive(releases: tuple[str, ...] = (), refresh: bool = False):
    """An Archive of this machine's apt sources ($TSC_APT_ETC names another
    apt directory, for the tests) over the default kernel cache, whose
    lock it holds, waiting for any run that fetches into it; with REFRESH
    its lists are refreshed however fresh they are."""
    etc = Path(os.environ.get("TSC_APT_ETC", "/etc/apt"))
    cache = Cache(default_cache())
    try:
        cache.lock()
    except OSError as error:
        raise ArchiveError(f"cannot use the cache {cache.root}: {error.strerror}") from None
    try:
        archives = find_archives(recorded_sources(etc, cache.apt / SOURCES_RECORD, refresh), releases)
        yield Archive(archives, cache, refresh)
    finally:
        cache.discard()
        cache.unlock()


def recorded_release(kernel: Path) -> str:
    """The Debian release a cached kernel directory was fetched from, as
    its manifest records it; "" when it records none (a cache of an older
    version of the tools)."""
    try:
        release = json.loads((kernel / "manifest.json").read_text()).get("debian_release", "")
    except (OSError, ValueError, AttributeError):
        return ""
    return release if isinstance(release, str) and re.fullmatch(r"[a-z]+(-[a-z]+)?", release) else ""


def refetched(package: str, version: str, arch: str, release: str | None) -> tuple[Kernel, str]:
    """The cached kernel of PACKAGE at VERSION with its modules, fetched
    again through apt where they were left out, and the Debian release it
    is of: RELEASE, else the release its manifest records, else the first
    release whose lists in the cache hold that version."""
    cache = Cache(default_cache())
    recorded = release or recorded_release(cache.kernel_dir(package, version, arch))
    releases = (recorded,) if recorded else tuple(sorted(
        d.name.removesuffix(f"_{arch}") for d in cache.apt.glob(f"*_{arch}") if d.is_dir()))
    if not releases:
        raise Absent(f"{package} {version}: the cache records no Debian release of it: name one with --release")
    with machine_archive(releases) as reader:
        for name in releases:
            try:
                stanzas = reader.kernel_stanzas(name, arch)
            except ArchiveError:
                if recorded:
                    raise
                continue  # lists of a release the archive no longer serves
            stanza = next((s for s in stanzas if s.get("Package") == package and s.get("Version") == version), None)
            if stanza is not None:
                return reader.fetch_kernel(stanza, True, stanzas), name
    raise Absent(f"{' nor '.join(releases)} for {arch} has no {package} {version} (any more): "
                 "fetch the kernel again by its name")


# The split layout.


def _depends(stanza: dict[str, str]) -> list[tuple[str, str]]:
    """The packages a stanza depends on without alternatives, each with
    the version it must have ("" for any)."""
    try:
        groups = apt_pkg().parse_depends(stanza.get("Depends", ""))
    except ValueError:
        return []
    return [(group[0][0], group[0][1] if group[0][2] == "=" else "") for group in groups if len(group) == 1]


def split_layout(stanza: dict[str, str]) -> bool:
    """Whether a kernel package is of the split layout: it depends on the
    package that holds its image."""
    return any(name.startswith(IMAGE_PART) for name, _ in _depends(stanza))


@dataclasses.dataclass(frozen=True)
class Layout:
    """Which packages hold a kernel's pieces: the kernel package itself
    for all three before 7.2; its linux-binary-*, linux-base-* and
    linux-modules-* from 7.2 on."""

    kernel: dict[str, str]  # linux-image-RELEASE
    image: dict[str, str]
    config: dict[str, str]
    modules: dict[str, str]

    @property
    def split(self) -> bool:
        return self.image is not self.kernel

    def needed(self, modules: bool) -> list[dict[str, str]]:
        """The packages to fetch: the modules' only when they are used."""
        wanted = [self.image, self.config] + ([self.modules] if modules else [])
        return list({s["Package"]: s for s in wanted}.values())

    def debs(self, modules: bool) -> dict[str, str]:
        """Each package to fetch and the SHA256 its .deb must have."""
        return {s["Package"]: s.get("SHA256", "") for s in self.needed(modules)}


def layout(stanza: dict[str, str], stanzas: list[dict[str, str]]) -> Layout:
    """Where a kernel package's image, config and modules are, its parts
    found among `stanzas` at the versions it depends on. Raises Absent
    when no suite lists a part."""
    if not split_layout(stanza):
        return Layout(stanza, stanza, stanza, stanza)
    found = {}
    for prefix in (IMAGE_PART, CONFIG_PART, MODULES_PART):
        named = next(((name, version) for name, version in _depends(stanza) if name.startswith(prefix)), None)
        if named is None:
            raise Absent(f"{stanza['Package']} {stanza['Version']} names no {prefix}* package")
        name, version = named
        matching = [s for s in stanzas if s.get("Package") == name and (not version or s.get("Version") == version)]
        if not matching:
            raise Absent(f"{stanza['Package']} {stanza['Version']} needs {name}{' ' + version if version else ''}, which no suite lists")
        found[prefix] = _newest(matching)
    return Layout(stanza, found[IMAGE_PART], found[CONFIG_PART], found[MODULES_PART])


def kernel_package(stanzas: list[dict[str, str]], name: str, where: str) -> dict[str, str]:
    """The newest stanza of a kernel package, or of the kernel that a meta
    package (linux-image-cloud-arm64) names first."""
    by_name: dict[str, list[dict[str, str]]] = {}
    for stanza in stanzas:
        by_name.setdefault(stanza.get("Package", ""), []).append(stanza)
    if name not in by_name:
        raise Absent(f"{where} has no {name}")
    stanza = _newest(by_name[name])
    for _ in range(3):
        named = _dependency(stanza)
        if named == stanza["Package"] or not named.startswith("linux-image-") or named not in by_name:
            break
        stanza = _newest(by_name[named])
    return stanza


def source_of(stanza: dict[str, str]) -> tuple[str, str]:
    """A binary package's source package and its version: its Source field
    ("linux-signed-amd64 (6.1.195+1)"), else its own name and version."""
    name, _, version = stanza.get("Source", "").partition(" ")
    return (name or stanza.get("Package", ""), version.strip("()") or stanza.get("Version", ""))


# Which kernels a release ships for a meta package.


@dataclasses.dataclass
class Choice:
    """One kernel series of a release for a flavour: the meta package that
    names it and the kernel packages to try, the one it names first."""

    meta: str  # "linux-image-cloud-amd64", "linux-image-6.12-cloud-amd64"
    meta_version: str
    series: str  # "6.1"
    candidates: list[dict[str, str]]


def _series(version: str) -> tuple[int, ...]:
    upstream = version.split(":", 1)[-1].rsplit("-", 1)[0]
    return tuple(int(x) for x in re.findall(r"\d+", upstream)[:2])


def _dependency(stanza: dict[str, str]) -> str:
    """The kernel package a meta package names: its first dependency
    named linux-image-* (the split layout's metas name linux-base-* first),
    else its first."""
    named = [name for name, _ in _depends(stanza)]
    return next((n for n in named if n.startswith("linux-image-")), named[0] if named else "")


def _newest(stanzas: list[dict[str, str]]) -> dict[str, str]:
    return max(stanzas, key=lambda s: Version(s["Version"]))


def _newest_first(stanzas: list[dict[str, str]]) -> list[dict[str, str]]:
    return sorted(stanzas, key=lambda s: Version(s["Version"]), reverse=True)


def choose(stanzas: list[dict[str, str]], meta: str, release: str | None = None) -> list[Choice]:
    """The release's default kernel of a meta package's flavour, and each
    newer series the release also ships (meta packages named
    linux-image-SERIES-FLAVOUR), each at its newest version across the
    suites whose stanzas are given. With RELEASE, the meta packages are
    that release's own, their kernels found among all the stanzas (as
    experimental's are, beside unstable's). Raises Absent when the release
    has no such meta package."""
    by_name: dict[str, list[dict[str, str]]] = {}
    metas: dict[str, list[dict[str, str]]] = {}
    for stanza in stanzas:
        if "Package" in stanza and "Version" in stanza:
            by_name.setdefault(stanza["Package"], []).append(stanza)
            if release is None or stanza.get("_release", release) == release:
                metas.setdefault(stanza["Package"], []).append(stanza)
    if meta not in metas:
        raise Absent(f"no {meta}")
    flavour = meta.removeprefix("linux-image-")
    default = _series(_newest(metas[meta])["Version"])
    newer = []
    for name in metas:
        found = re.fullmatch(r"linux-image-(\d+)\.(\d+)-" + re.escape(flavour), name)
        if found and (int(found[1]), int(found[2])) > default:
            newer.append(((int(found[1]), int(found[2])), name))
    choices = []
    for name in [meta] + [name for _, name in sorted(newer)]:
        versions = _newest_first(metas[name])
        candidates: list[dict[str, str]] = []
        for version in versions:
            package = _dependency(version)
            if package.startswith("linux-image-") and package in by_name and not any(c["Package"] == package for c in candidates):
                candidates.append(_newest(by_name[package]))
        candidates = candidates[:1] + _newest_first(candidates[1:])
        series = ".".join(str(x) for x in _series(versions[0]["Version"]))
        choices.append(Choice(name, versions[0]["Version"], series, candidates))
    return choices
