"""Where Debian's archives are: this machine's apt sources as apt itself
reads them, the release and security archives among them, and apt's
answer kept until a file it read changes."""
from __future__ import annotations

import contextlib
import dataclasses
import json
import re
import tempfile
import time
from pathlib import Path

from .base import CHILDREN, LISTS_MAX_AGE, ArchiveError, apt_pkg, last_line, write_atomically

# Beside the states: apt's answer of where the machine's sources are.
SOURCES_RECORD = "sources.json"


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
        raise ArchiveError(f"apt could not read the sources in {etc}: {last_line(err)}")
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
