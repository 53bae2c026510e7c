"""apt, privately: one state per release and Debian architecture (its
sources, lists and empty dpkg status, as Debian's chdist keeps one), read
with the machine's apt configuration otherwise; refreshed only when its
lists are stale, what apt said then recorded for the runs that read them
as they are. The InRelease files that states of a release hold alike are
kept once."""
from __future__ import annotations

import contextlib
import json
import os
import re
import shutil
import threading
import time
from pathlib import Path

from .base import CHILDREN, ArchiveError, apt_pkg, last_line, parse_stanzas, write_atomically
from .layouts import KERNEL_PREFIXES
from .sources import Archives, Source
from .verified import sha256_of

TIMEOUT = 600  # seconds for one apt-get: a kernel package is large
# In an apt state: when apt last refreshed the lists, from which sources,
# what it said, and what the tools read from them then.
REFRESHED = "refreshed.json"
# Beside the states: each release file (InRelease, Release, Release.gpg)
# that apt's lists hold alike in several states, a release's InRelease
# being the same for every architecture, kept once under its SHA256; the
# states' lists hold hard links to it.
SHARED = "shared"
RELEASE_FILES = ("*_InRelease", "*_Release", "*_Release.gpg")
_SHARING = threading.Lock()  # the states of one run share in turn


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
        shared(self.path / "lists", self.path.parent / SHARED)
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
            raise ArchiveError(f"apt-get indextargets: {last_line(err)}")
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
                raise ArchiveError(f"apt-cache pkgnames: {last_line(err)}")
            names.update(out.split())
        if not names:
            return []
        status, out, err = self.apt("apt-cache", "show", *sorted(names))
        if status != 0:
            raise ArchiveError(f"apt-cache show: {last_line(err)}")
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


def shared(lists: Path, store: Path) -> None:
    """The release files of LISTS, as apt verified them at a refresh,
    each made one with the same file of the other states in STORE: a
    file of the same SHA256 kept there takes its place (a hard link),
    else it is kept there for the next state. A kept file that no longer
    hashes as its name says (damaged in place, and with it every state
    that links it) is never linked again: the state's own copy, just
    verified by apt, takes its place, and the other states mend as any
    damaged list does, at their refresh. A kept file no state links any
    more is removed. Run under the cache's lock, as every refresh is;
    where a link cannot be made, the state keeps its own copy."""
    with _SHARING:
        try:
            store.mkdir(exist_ok=True)
        except OSError:
            return
        for path in sorted(p for pattern in RELEASE_FILES for p in lists.glob(pattern)):
            try:
                found = path.lstat()
                if not os.path.isfile(path) or os.path.islink(path):
                    continue
                digest = sha256_of(path)
                kept = store / digest
                try:
                    held = kept.lstat()
                except FileNotFoundError:
                    held = None
                if held is not None and (held.st_dev, held.st_ino) == (found.st_dev, found.st_ino):
                    continue  # shared already
                if held is not None and kept.is_file() and not kept.is_symlink() and sha256_of(kept) == digest:
                    _linked(kept, path)
                else:
                    _linked(path, kept)
            except OSError:
                continue
        with contextlib.suppress(OSError):
            for kept in store.iterdir():
                with contextlib.suppress(OSError):
                    if kept.lstat().st_nlink <= 1 or not re.fullmatch(r"[0-9a-f]{64}", kept.name):
                        kept.unlink()


def _linked(source: Path, target: Path) -> None:
    """TARGET made a hard link to SOURCE in one rename, so that no reader
    of TARGET sees it missing."""
    temporary = target.with_name(f".{target.name}.{os.getpid()}.{threading.get_ident()}.tmp")
    temporary.unlink(missing_ok=True)
    os.link(source, temporary)
    try:
        os.rename(temporary, target)
    finally:
        temporary.unlink(missing_ok=True)
