"""Which packages and versions make a kernel: Debian's version order, the
two package layouts (one package, or from 7.2 on a kernel split into its
image, base and modules packages), a meta package's kernel and the
kernels a release ships for a flavour."""
from __future__ import annotations

import dataclasses
import re

from .base import Absent, apt_pkg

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


def depends(stanza: dict[str, str]) -> list[tuple[str, str]]:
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
    return any(name.startswith(IMAGE_PART) for name, _ in depends(stanza))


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
        named = next(((name, version) for name, version in depends(stanza) if name.startswith(prefix)), None)
        if named is None:
            raise Absent(f"{stanza['Package']} {stanza['Version']} names no {prefix}* package")
        name, version = named
        matching = [s for s in stanzas if s.get("Package") == name and (not version or s.get("Version") == version)]
        if not matching:
            raise Absent(f"{stanza['Package']} {stanza['Version']} needs {name}{' ' + version if version else ''}, which no suite lists")
        found[prefix] = newest(matching)
    return Layout(stanza, found[IMAGE_PART], found[CONFIG_PART], found[MODULES_PART])


def kernel_package(stanzas: list[dict[str, str]], name: str, where: str) -> dict[str, str]:
    """The newest stanza of a kernel package, or of the kernel that a meta
    package (linux-image-cloud-arm64) names first."""
    by_name: dict[str, list[dict[str, str]]] = {}
    for stanza in stanzas:
        by_name.setdefault(stanza.get("Package", ""), []).append(stanza)
    if name not in by_name:
        raise Absent(f"{where} has no {name}")
    stanza = newest(by_name[name])
    for _ in range(3):
        named = _dependency(stanza)
        if named == stanza["Package"] or not named.startswith("linux-image-") or named not in by_name:
            break
        stanza = newest(by_name[named])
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
    named = [name for name, _ in depends(stanza)]
    return next((n for n in named if n.startswith("linux-image-")), named[0] if named else "")


def newest(stanzas: list[dict[str, str]]) -> dict[str, str]:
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
    default = _series(newest(metas[meta])["Version"])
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
                candidates.append(newest(by_name[package]))
        candidates = candidates[:1] + _newest_first(candidates[1:])
        series = ".".join(str(x) for x in _series(versions[0]["Version"]))
        choices.append(Choice(name, versions[0]["Version"], series, candidates))
    return choices
