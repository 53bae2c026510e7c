"""Debian's archive as the kernel tools read it, through apt itself: a
private apt state per release and architecture under the kernel cache
(apt_state.py), fed with the Debian archives of this machine's apt
sources and the keyrings they name (sources.py), and the machine's apt
configuration (its proxies, its Valid-Until policy). A state is
refreshed only when asked, or when its lists are older than
LISTS_MAX_AGE or past their Valid-Until: otherwise a run reads what apt
already holds, and writes nothing there. apt verifies every signature
and hash; this module picks the kernels (layouts.py) and keeps them
unpacked (unpacking.py) in the cache (cache.py), their modules only for
runs that load them, each file's SHA256 recorded and checked again
before every use. docs/archive.md says more.
"""
from __future__ import annotations

import contextlib
import json
import os
import tempfile
import threading
from pathlib import Path
from collections.abc import Callable

from .apt_state import TIMEOUT, AptState
from .base import CHILDREN, LISTS_MAX_AGE, Absent, ArchiveError, last_line, write_atomically
from .cache import Cache, Kernel, default_cache, manifest_of, put_in_place, recorded_release
from .layouts import KERNEL_PREFIXES, Layout, layout, newest, split_layout
from .sources import SOURCES_RECORD, Archives, find_archives, recorded_sources
from .unpacking import added_modules, assembled_kernel, unpack, unpacked_kernel

DEBIAN_KEYRING = Path("/usr/share/keyrings/debian-archive-keyring.gpg")
# Downloads at once from the archive: a few, to be gentle on the mirror.
DOWNLOADS_AT_ONCE = 4
# What the archive path needs, as packages.need takes it.
NEEDS = ("apt-get=apt", "apt-cache=apt", "dpkg-deb=dpkg", f"{DEBIAN_KEYRING}=debian-archive-keyring",
         "/usr/lib/python3/dist-packages/apt_pkg*.so=python3-apt")
# The release whose packages resolve what a release lacks: experimental
# holds only what is newer than unstable.
RESOLVED_FROM = {"experimental": "sid"}

# How a download goes: (url, bytes so far, size or None, ended), ended
# None while it runs, then True or False.
Progress = Callable[[str, int, "int | None", "bool | None"], None]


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
                apt_said = last_line("\n".join(said)) if said else "apt could not read it"
                raise ArchiveError(f"{source.uri} {suite}: " + (_full_temporary(apt_said) or apt_said))
            if with_index is None:
                raise ArchiveError(f"apt could not read the lists of {state.release} {state.arch}")
            if said:
                held = False
                self.note(f"{suite}: {last_line(chr(10).join(said))}")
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
        return newest(stanzas)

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
            said = last_line(out + err) if status is not None else f"apt-get did not end within {TIMEOUT} s"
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
                        "modules": modules, "debian_release": stanza.get("_release", ""), "files": manifest_of(out)}
            (out / "manifest.json").write_text(json.dumps(manifest, indent=0))
            final = self.cache.kernel_dir(package, version, arch)
            put_in_place(out, final)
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
                    put_in_place(modules_dir, final / "modules")  # what a cut-short run left
                else:
                    os.rename(modules_dir, final / "modules")
                manifest["files"].update({f"modules/{name}": entry for name, entry in manifest_of(final / "modules").items()})
                manifest["debs"] = parts.debs(True)
                write_atomically(final / "manifest.json", json.dumps(manifest, indent=0).encode())
                return Kernel(final, package, version, arch, held.release)
            assert binary is not None
            out = work / "kernel"
            release = assembled_kernel(binary, config, more, out, what)
            manifest = {"package": package, "version": version, "arch": arch, "release": release, "deb_sha256": sha,
                        "debs": parts.debs(modules), "debian_release": stanza.get("_release", ""), "files": manifest_of(out)}
            (out / "manifest.json").write_text(json.dumps(manifest, indent=0))
            put_in_place(out, final)
            return Kernel(final, package, version, arch, release)
        finally:
            self.cache.done_with(work)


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
