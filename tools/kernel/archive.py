"""Debian's archive as kernel-matrix reads it: the machine's apt sources,
the signed indices of each suite, the kernel packages they list, and a
cache of unpacked kernels.

Trust runs as in apt: InRelease is verified with gpgv against the keyring
the source names (Debian's archive keyring when it names none), the
Packages index against the SHA256 that InRelease lists, and each .deb
against the SHA256 that the Packages index lists. Every file lands in the
cache by an atomic rename after it was verified, and every cached file is
verified again before use: a truncated or corrupt one is fetched again.
"""
from __future__ import annotations

import dataclasses
import email.utils
import fcntl
import functools
import gzip
import hashlib
import json
import lzma
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

from .ending import end_group

DEBIAN_KEYRING = Path("/usr/share/keyrings/debian-archive-keyring.gpg")
# Downloads at once from the archive: a few, to be gentle on the mirror.
DOWNLOADS_AT_ONCE = 4
TIMEOUT = 60  # seconds without an answer from the archive


class ArchiveError(Exception):
    """The archive could not give what was asked: the reason is the message."""


class Absent(ArchiveError):
    """The archive has no such thing (a 404, an architecture or package it
    does not list): what asked for it cannot be judged here."""


class Stopped(Exception):
    """The run is being stopped by a signal."""


class Children:
    """Every child process of a run, each in a process group of its own, so
    that a signal to the run stops them all and nothing starts after it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._running: set[subprocess.Popen] = set()
        self.stopped = False

    def start(self, args: list[str], **options) -> subprocess.Popen:
        with self._lock:
            if self.stopped:
                raise Stopped()
            child = subprocess.Popen(args, start_new_session=True, stdin=subprocess.DEVNULL, **options)
            self._running.add(child)
            return child

    def finished(self, child: subprocess.Popen) -> None:
        with self._lock:
            self._running.discard(child)

    def run(self, args: list[str], timeout: float | None = None) -> tuple[int | None, str, str]:
        """Runs a child to its end: its status (None when it was stopped at
        the time-out), standard output and standard error."""
        child = self.start(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace")
        try:
            out, err = child.communicate(timeout=timeout)
            return child.returncode, out, err
        except subprocess.TimeoutExpired:
            end_group(child)
            out, err = child.communicate()
            return None, out, err
        finally:
            self.finished(child)

    def stop_all(self) -> None:
        with self._lock:
            self.stopped = True
            running = list(self._running)
        for child in running:
            try:
                os.killpg(child.pid, 15)
            except ProcessLookupError:
                pass
        for child in running:
            end_group(child)


CHILDREN = Children()
# Set when the run is stopped: transfers end at their next chunk.
STOP = threading.Event()
CACHES: set = set()


def discard_all() -> None:
    """What a signal leaves to do: end every transfer and remove every
    half-written file of the run."""
    STOP.set()
    for cache in list(CACHES):
        cache.discard()


# Debian version comparison, as dpkg does it (deb-version(7)).


def _order(char: str) -> int:
    if char == "~":
        return -1
    if char.isdigit():
        return 0
    if char.isalpha():
        return ord(char)
    return ord(char) + 256


def _compare_part(a: str, b: str) -> int:
    i = j = 0
    while i < len(a) or j < len(b):
        first_diff = 0
        while (i < len(a) and not a[i].isdigit()) or (j < len(b) and not b[j].isdigit()):
            ac = _order(a[i]) if i < len(a) else 0
            bc = _order(b[j]) if j < len(b) else 0
            if ac != bc:
                return ac - bc
            i += 1
            j += 1
        while i < len(a) and a[i] == "0":
            i += 1
        while j < len(b) and b[j] == "0":
            j += 1
        while i < len(a) and a[i].isdigit() and j < len(b) and b[j].isdigit():
            if not first_diff:
                first_diff = ord(a[i]) - ord(b[j])
            i += 1
            j += 1
        if i < len(a) and a[i].isdigit():
            return 1
        if j < len(b) and b[j].isdigit():
            return -1
        if first_diff:
            return first_diff
    return 0


def _split_version(version: str) -> tuple[int, str, str]:
    epoch, _, rest = version.partition(":") if ":" in version else ("0", "", version)
    upstream, _, revision = rest.rpartition("-") if "-" in rest else (rest, "", "")
    return int(epoch or 0), upstream, revision


def compare_versions(a: str, b: str) -> int:
    """Negative, zero or positive as Debian version `a` sorts before, with
    or after `b`."""
    ea, ua, ra = _split_version(a)
    eb, ub, rb = _split_version(b)
    if ea != eb:
        return ea - eb
    return _compare_part(ua, ub) or _compare_part(ra, rb)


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


# The machine's apt sources.


@dataclasses.dataclass(frozen=True)
class Source:
    """One enabled `deb` source: an archive and the suites read from it."""

    uri: str
    suites: tuple[str, ...]
    components: tuple[str, ...]
    signed_by: str = ""  # a keyring file, or "" for the default


def _options(text: str) -> dict[str, str]:
    options = {}
    for item in text.split():
        key, _, value = item.partition("=")
        options[key.lower().rstrip("+-")] = value
    return options


def parse_one_line(text: str) -> list[Source]:
    """The `deb` lines of a sources.list(5) file in the one-line style."""
    sources = []
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        options = {}
        if line.startswith("deb ") or line.startswith("deb\t"):
            rest = line[3:].strip()
            if rest.startswith("["):
                inside, _, rest = rest[1:].partition("]")
                options = _options(inside)
            fields = rest.split()
            if len(fields) >= 2 and options.get("enabled", "yes") != "no":
                sources.append(Source(fields[0], (fields[1],), tuple(fields[2:]), options.get("signed-by", "")))
    return sources


def parse_deb822(text: str) -> list[Source]:
    """The `deb` stanzas of a sources.list(5) file in the deb822 style."""
    sources = []
    for stanza in re.split(r"\n[ \t]*\n", text):
        fields: dict[str, str] = {}
        key = None
        for line in stanza.splitlines():
            if line.lstrip().startswith("#") or not line.strip():
                continue
            if line[0] in " \t" and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                key = key.strip().lower()
                fields[key] = value.strip()
        if "deb" not in fields.get("types", "").split():
            continue
        if fields.get("enabled", "yes").strip().lower() == "no":
            continue
        signed_by = fields.get("signed-by", "")
        if "\n" in signed_by or signed_by.startswith("-----"):
            signed_by = ""  # an inline key: the default keyring stands in
        for uri in fields.get("uris", "").split():
            sources.append(Source(uri, tuple(fields.get("suites", "").split()), tuple(fields.get("components", "").split()), signed_by))
    return sources


def read_sources(etc: Path) -> list[Source]:
    """Every enabled `deb` source of an apt configuration directory."""
    sources = []
    files = [etc / "sources.list"] + sorted((etc / "sources.list.d").glob("*"))
    for path in files:
        if not path.is_file():
            continue
        try:
            text = path.read_text(errors="replace")
        except OSError:
            continue
        if path.name.endswith(".sources"):
            sources += parse_deb822(text)
        elif path.name.endswith(".list"):
            sources += parse_one_line(text)
    return sources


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


# Control files: Packages stanzas and the Release file.


def parse_stanzas(text: str) -> list[dict[str, str]]:
    """The stanzas of a Debian control file, field names as written."""
    stanzas = []
    for block in re.split(r"\n\s*\n", text):
        fields: dict[str, str] = {}
        key = None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and key:
                fields[key] += "\n" + line.strip()
            elif ":" in line:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        if fields:
            stanzas.append(fields)
    return stanzas


@dataclasses.dataclass
class Release:
    """A suite's verified Release fields."""

    suite: str
    source: Source
    fields: dict[str, str]
    files: dict[str, tuple[str, int]]  # path: (sha256, size)

    @property
    def architectures(self) -> set[str]:
        return set(self.fields.get("Architectures", "").split())

    def index_path(self, component: str, arch: str) -> tuple[str, str, int] | None:
        """The best compressed Packages index of a component and its hash."""
        for prefix in (component, f"updates/{component}"):
            for suffix in (".xz", ".gz", ""):
                name = f"{prefix}/binary-{arch}/Packages{suffix}"
                if name in self.files:
                    sha, size = self.files[name]
                    return name, sha, size
        return None


def parse_release(suite: str, source: Source, text: str) -> Release:
    fields = parse_stanzas(text)[0] if text.strip() else {}
    files = {}
    for line in fields.get("SHA256", "").splitlines():
        parts = line.split()
        if len(parts) == 3:
            files[parts[2]] = (parts[0], int(parts[1]))
    return Release(suite, source, fields, files)


# The cache.


def default_cache() -> Path:
    """Where kernels are kept unless --cache says otherwise."""
    if os.environ.get("TSC_KERNEL_CACHE"):
        return Path(os.environ["TSC_KERNEL_CACHE"])
    base = os.environ.get("XDG_CACHE_HOME") or (os.path.join(os.environ["HOME"], ".cache") if os.environ.get("HOME") else "")
    if not base:
        raise ArchiveError("no cache directory: HOME is not set; name one with --cache")
    return Path(base) / "trace-survival-check" / "kernels"


def sha256_of(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        while chunk := stream.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def _replace(temporary: Path, final: Path) -> None:
    """Puts a verified file or directory in place in one rename; a directory
    already there (a corrupt one) is moved aside first and removed."""
    if final.is_dir():
        aside = final.with_name(f".old-{final.name}-{os.getpid()}-{threading.get_ident()}")
        os.rename(final, aside)
        shutil.rmtree(aside, ignore_errors=True)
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


def write_sealed(path: Path, text: str) -> None:
    """Writes a derived file with its own SHA256 on its first line."""
    body = text.encode()
    write_atomically(path, b"sha256 " + hashlib.sha256(body).hexdigest().encode() + b"\n" + body)


def read_sealed(path: Path) -> str | None:
    """A file written by write_sealed, or None when it is missing or its
    content does not match its recorded hash."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    head, _, body = data.partition(b"\n")
    if head != b"sha256 " + hashlib.sha256(body).hexdigest().encode():
        return None
    return body.decode(errors="replace")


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
    verified indices, and a lock that serialises fetching between runs."""

    def __init__(self, root: Path):
        self.root = root
        self.partial = root / ".partial"
        self.indices = root / "indices"
        self._lock_file = None
        self._mine: set[Path] = set()
        self._mine_lock = threading.Lock()

    def lock(self, wait: bool = True) -> bool:
        """Takes the cache's lock, waiting for any other run that fetches
        into it unless `wait` is false (then False when another holds it),
        and clears what an interrupted run left half-written."""
        self.root.mkdir(parents=True, exist_ok=True)
        self._lock_file = open(self.root / ".lock", "a+")
        try:
            fcntl.flock(self._lock_file, fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))
        except BlockingIOError:
            self._lock_file.close()
            self._lock_file = None
            return False
        shutil.rmtree(self.partial, ignore_errors=True)
        for aside in self.root.glob(".old-*"):
            shutil.rmtree(aside, ignore_errors=True)
        for temporary in self._temporaries("*"):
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
        for temporary in self._temporaries(str(os.getpid())):
            temporary.unlink(missing_ok=True)

    def _temporaries(self, pid: str) -> list[Path]:
        """What write_atomically leaves when cut short: it writes only in
        the cache's top directory and under indices/."""
        pattern = f".*.{pid}.tmp"
        return list(self.root.glob(pattern)) + list(self.indices.rglob(pattern))

    def kernel_dir(self, package: str, version: str, arch: str) -> Path:
        return self.root / f"{package}_{version.replace(':', '%3a')}_{arch}"

    def cached_kernel(self, package: str, version: str, arch: str, sha256: str, *, modules: bool = False) -> Kernel | None:
        """The unpacked kernel of a package, if its files still hash as
        recorded when it was unpacked from a .deb of that SHA256."""
        path = self.kernel_dir(package, version, arch)
        try:
            manifest = json.loads((path / "manifest.json").read_text())
        except (OSError, ValueError):
            return None
        if manifest.get("deb_sha256") != sha256:
            return None
        for name, (size, digest) in manifest["files"].items():
            file = path / name
            try:
                if file.stat().st_size != size:
                    return None
                if (modules or not name.startswith("modules/")) and sha256_of(file) != digest:
                    return None
            except OSError:
                return None
        return Kernel(path, package, version, arch, manifest["release"])


def _manifest(directory: Path) -> dict[str, list]:
    files = {}
    for path in sorted(directory.rglob("*")):
        if path.is_file() and not path.is_symlink():
            files[str(path.relative_to(directory))] = [path.stat().st_size, sha256_of(path)]
    return files


def apt_settings() -> dict[str, str]:
    """What the machine's apt configuration says about transfers: its HTTP
    proxy and whether a Release past its Valid-Until date is refused."""
    names = {"PROXY": "Acquire::http::Proxy", "VALID": "Acquire::Check-Valid-Until/b"}
    settings = {"PROXY": "", "VALID": "true"}
    if shutil.which("apt-config"):
        args = ["apt-config", "shell"] + [x for pair in names.items() for x in pair]
        done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        for line in done.stdout.splitlines():
            key, _, value = line.partition("=")
            if key in settings:
                settings[key] = value.strip("'")
    return settings


class Archive:
    """Reads Debian's archive through the cache, verifying as apt does."""

    def __init__(self, archives: Archives, cache: Cache):
        self.archives = archives
        self.cache = cache
        self.stop = STOP
        settings = apt_settings()
        self.check_valid_until = settings["VALID"] != "false"
        handlers = []
        if settings["PROXY"] and settings["PROXY"].upper() != "DIRECT":
            handlers.append(urllib.request.ProxyHandler({"http": settings["PROXY"]}))
        self._opener = urllib.request.build_opener(*handlers)
        self._downloads = threading.BoundedSemaphore(DOWNLOADS_AT_ONCE)
        self.notes: list[str] = []
        self._notes_lock = threading.Lock()
        # Called as progress(url, bytes so far, size or None, ended) during
        # each download: ended is None while it runs, then True or False.
        self.progress = None

    def note(self, text: str) -> None:
        with self._notes_lock:
            self.notes.append(text)

    # Transfers.

    def _open(self, url: str, headers: dict[str, str] | None = None):
        request = urllib.request.Request(url, headers=headers or {})
        return self._opener.open(request, timeout=TIMEOUT)

    def download(self, url: str, destination: Path, sha256: str | None = None, size: int | None = None) -> None:
        """Fetches a URL into a file of the scratch area, checking its size
        and SHA256 when known; a file that fails is removed."""
        with self._downloads:
            digest = hashlib.sha256()
            got = 0
            try:
                with self._open(url) as answer, open(destination, "wb") as out:
                    while chunk := answer.read(1 << 20):
                        if self.stop.is_set():
                            raise ArchiveError("stopped")
                        digest.update(chunk)
                        out.write(chunk)
                        got += len(chunk)
                        self._progress(url, got, size, None)
            except urllib.error.HTTPError as error:
                self._progress(url, got, size, False)
                destination.unlink(missing_ok=True)
                kind = Absent if error.code in (404, 410) else ArchiveError
                raise kind(f"{url}: {error.code} {error.reason}") from None
            except (urllib.error.URLError, OSError) as error:
                self._progress(url, got, size, False)
                destination.unlink(missing_ok=True)
                raise ArchiveError(f"{url}: {getattr(error, 'reason', error)}") from None
            matches = (size is None or got == size) and (not sha256 or digest.hexdigest() == sha256)
            self._progress(url, got, size, matches)
            if not matches:
                destination.unlink(missing_ok=True)
                raise ArchiveError(f"{url}: {got} bytes whose SHA256 does not match the signed index")

    def _progress(self, url: str, got: int, size: int | None, ended: bool | None) -> None:
        if self.progress is not None:
            self.progress(url, got, size, ended)

    # Signed indices.

    def _keyring(self, source: Source) -> Path:
        return Path(source.signed_by) if source.signed_by.startswith("/") else DEBIAN_KEYRING

    def _verify(self, signed: Path, source: Source, suite: str) -> str:
        """The text that gpgv finds signed by the source's keyring."""
        out = signed.with_name(signed.name + ".text")
        status, _, err = CHILDREN.run(["gpgv", "--quiet", "--keyring", str(self._keyring(source)), "--output", str(out), str(signed)], TIMEOUT)
        try:
            if status != 0:
                last = (err.strip().splitlines() or ["gpgv failed"])[-1]
                raise ArchiveError(f"{source.uri} {suite} InRelease: not signed by {self._keyring(source)}: {last}")
            return out.read_text(errors="replace")
        finally:
            out.unlink(missing_ok=True)

    def _index_dir(self, source: Source) -> Path:
        return self.cache.indices / hashlib.sha256(source.uri.encode()).hexdigest()[:16]

    def release(self, suite: str, source: Source) -> Release | None:
        """A suite's verified Release, fetched anew unless unchanged; None
        when the archive has no such suite. The cached copy stands in when
        the archive cannot be reached."""
        cached = self._index_dir(source) / f"{suite.replace('/', '_')}.InRelease"
        stamp = cached.with_suffix(".modified")
        work = self.cache.scratch("release-")
        try:
            fresh = work / "InRelease"
            headers = {}
            if cached.exists() and stamp.exists():
                headers["If-Modified-Since"] = stamp.read_text().strip()
            url = f"{source.uri.rstrip('/')}/dists/{suite}/InRelease"
            modified = None
            try:
                with self._downloads, self._open(url, headers) as answer, open(fresh, "wb") as out:
                    shutil.copyfileobj(answer, out)
                    modified = answer.headers.get("Last-Modified")
            except urllib.error.HTTPError as error:
                if error.code == 304:
                    fresh = cached
                elif error.code == 404:
                    return None
                elif not cached.exists():
                    raise ArchiveError(f"{url}: {error.code} {error.reason}") from None
                else:
                    self.note(f"{url}: {error.code}; using the copy read before")
                    fresh = cached
            except (urllib.error.URLError, OSError) as error:
                if not cached.exists():
                    raise ArchiveError(f"{url}: {getattr(error, 'reason', error)}") from None
                self.note(f"{url}: {getattr(error, 'reason', error)}; using the copy read before")
                fresh = cached
            try:
                text = self._verify(fresh, source, suite)
            except ArchiveError:
                if fresh is cached:
                    cached.unlink(missing_ok=True)
                    stamp.unlink(missing_ok=True)
                    return self.release(suite, source)
                raise
            release = parse_release(suite, source, text)
            names = {release.fields.get("Codename", ""), release.fields.get("Suite", "")}
            if suite.replace("/updates", "-security") not in names and suite not in names:
                raise ArchiveError(f"{url} is signed for {sorted(names)}, not {suite}")
            valid_until = release.fields.get("Valid-Until")
            if self.check_valid_until and valid_until:
                try:
                    expired = email.utils.parsedate_to_datetime(valid_until).timestamp() < time.time()
                except (TypeError, ValueError):
                    expired = True
                if expired:
                    raise ArchiveError(f"{url} is valid only until {valid_until}")
            if fresh is not cached:
                cached.parent.mkdir(parents=True, exist_ok=True)
                os.replace(fresh, cached)
                if modified:
                    write_atomically(stamp, modified.encode())
                else:
                    stamp.unlink(missing_ok=True)
            return release
        finally:
            self.cache.done_with(work)

    def kernel_stanzas(self, release: Release, component: str, arch: str) -> list[dict[str, str]]:
        """The linux-image-* stanzas of a suite's Packages index, from the
        index whose SHA256 the verified Release lists."""
        index = release.index_path(component, arch)
        if index is None:
            return []
        name, sha, size = index
        kept = self.cache.indices / "packages" / f"{sha}.linux-image"
        text = read_sealed(kept)
        if text is None:
            base = f"{release.source.uri.rstrip('/')}/dists/{release.suite}"
            urls = [f"{base}/{name}"]
            if release.fields.get("Acquire-By-Hash") == "yes":
                urls.insert(0, f"{base}/{name.rsplit('/', 1)[0]}/by-hash/SHA256/{sha}")
            work = self.cache.scratch("packages-")
            try:
                file = work / "Packages"
                for url in urls:
                    try:
                        self.download(url, file, sha, size)
                        break
                    except ArchiveError:
                        if url == urls[-1]:
                            raise
                opener = {".xz": lzma.open, ".gz": gzip.open}.get(Path(name).suffix, open)
                with opener(file, "rt", errors="replace") as stream:
                    blocks = stream.read().split("\n\n")
                text = "\n\n".join(b.strip("\n") for b in blocks if b.lstrip("\n").startswith("Package: linux-image-"))
                write_sealed(kept, text)
            finally:
                self.cache.done_with(work)
        stanzas = parse_stanzas(text)
        for stanza in stanzas:
            stanza["_suite"] = release.suite
            stanza["_uri"] = release.source.uri
        return stanzas

    # Kernel packages.

    def fetch_kernel(self, stanza: dict[str, str], modules: bool = False) -> Kernel:
        """The unpacked kernel of a package stanza, from the cache when its
        files (its modules too, when asked) still hash as recorded, else
        downloaded and unpacked anew."""
        package, version, arch = stanza["Package"], stanza["Version"], stanza.get("Architecture", "")
        sha = stanza.get("SHA256", "")
        if not sha:
            raise ArchiveError(f"{package} {version}: the index gives no SHA256")
        kernel = self.cache.cached_kernel(package, version, arch, sha, modules=modules)
        if kernel:
            return kernel
        work = self.cache.scratch("kernel-")
        try:
            deb = work / "package.deb"
            self.download(f"{stanza['_uri'].rstrip('/')}/{stanza['Filename']}", deb, sha, int(stanza.get("Size", "0")) or None)
            files, out = work / "files", work / "kernel"
            status, _, err = CHILDREN.run(["dpkg-deb", "-x", str(deb), str(files)])
            if status != 0:
                raise ArchiveError(f"{package} {version}: dpkg-deb could not unpack it: {err.strip()}")
            deb.unlink()
            images = sorted((files / "boot").glob("vmlinu[xz]-*"))
            configs = sorted((files / "boot").glob("config-*"))
            if not images or not configs:
                raise ArchiveError(f"{package} {version} holds no kernel image and config in /boot")
            release = images[0].name.split("-", 1)[1]
            out.mkdir()
            os.rename(images[0], out / "vmlinuz")
            os.rename(configs[0], out / "config")
            (out / "package").write_text(f"{package} {version}\n")
            for tree in (files / "lib" / "modules" / release, files / "usr" / "lib" / "modules" / release):
                if tree.is_dir():
                    (out / "modules" / "lib" / "modules").mkdir(parents=True)
                    os.rename(tree, out / "modules" / "lib" / "modules" / release)
                    break
            manifest = {"package": package, "version": version, "arch": arch, "release": release, "deb_sha256": sha, "files": _manifest(out)}
            (out / "manifest.json").write_text(json.dumps(manifest, indent=0))
            final = self.cache.kernel_dir(package, version, arch)
            _replace(out, final)
            return Kernel(final, package, version, arch, release)
        finally:
            self.cache.done_with(work)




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
    upstream = _split_version(version)[1]
    return tuple(int(x) for x in re.findall(r"\d+", upstream)[:2])


def _dependency(stanza: dict[str, str]) -> str:
    first = stanza.get("Depends", "").split(",")[0].split("|")[0]
    return first.split("(")[0].strip().split(":")[0]


def _newest(stanzas: list[dict[str, str]]) -> dict[str, str]:
    best = stanzas[0]
    for stanza in stanzas[1:]:
        if compare_versions(stanza["Version"], best["Version"]) > 0:
            best = stanza
    return best


def choose(stanzas: list[dict[str, str]], meta: str) -> list[Choice]:
    """The release's default kernel of a meta package's flavour, and each
    newer series the release also ships (meta packages named
    linux-image-SERIES-FLAVOUR), each at its newest version across the
    suites whose stanzas are given. Raises ArchiveError when the release
    has no such meta package."""
    by_name: dict[str, list[dict[str, str]]] = {}
    for stanza in stanzas:
        if "Package" in stanza and "Version" in stanza:
            by_name.setdefault(stanza["Package"], []).append(stanza)
    if meta not in by_name:
        raise Absent(f"no {meta}")
    flavour = meta.removeprefix("linux-image-")
    default = _series(_newest(by_name[meta])["Version"])
    metas = [meta]
    newer = []
    for name, versions in by_name.items():
        found = re.fullmatch(r"linux-image-(\d+)\.(\d+)-" + re.escape(flavour), name)
        if found and (int(found[1]), int(found[2])) > default:
            newer.append(((int(found[1]), int(found[2])), name))
    metas += [name for _, name in sorted(newer)]
    choices = []
    for name in metas:
        versions = sorted(by_name[name], key=functools.cmp_to_key(lambda a, b: compare_versions(b["Version"], a["Version"])))
        candidates: list[dict[str, str]] = []
        for version in versions:
            package = _dependency(version)
            if package in by_name and not any(c["Package"] == package for c in candidates):
                candidates.append(_newest(by_name[package]))
        if candidates:
            rest = sorted(candidates[1:], key=functools.cmp_to_key(lambda a, b: compare_versions(b["Version"], a["Version"])))
            candidates = candidates[:1] + rest
        series = ".".join(str(x) for x in _series(versions[0]["Version"]))
        choices.append(Choice(name, versions[0]["Version"], series, candidates))
    return choices
