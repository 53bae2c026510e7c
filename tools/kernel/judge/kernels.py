"""The finding of a kernel for a check: what a name on the command line
is (an image, a package's .deb, a package's name), the guest that boots
an image and the build it runs, whether its configuration can run it, a
.deb unpacked and a package fetched through the archive path."""
from __future__ import annotations

import hashlib
import os
import re
import shutil
from pathlib import Path

from ..boot import image
from ..make.tree import parse_config
from ..debian import archive
from ..debian.base import ArchiveError, apt_pkg
from ..debian.layouts import kernel_package, source_of
from ..debian.sources import machine_release
from ..debian.unpacking import unpacked_kernel
from .. import guests
from ..guests import CHECK_CONFIG, Build, Guest, all_guests, guest_of_kind, guests_running
from ..process import ending
from ..process.errors import NoVerdict, WrongCommandLine, shown
from ..process.files import unreadable_input
from ..process.packages import need
from .result import Judged

# No kernel image, its symbols and debugging sections included, comes near.
MOST_IMAGE_BYTES = 4 << 30


def listed(names: list[str], noun: str) -> str:
    """"the a build", "the a and b builds", "the a, b and c builds"."""
    if len(names) == 1:
        return f"the {names[0]} {noun}"
    return f"the {', '.join(names[:-1])} and {names[-1]} {noun}s"


def choose_guest(path: Path, build: Build | None) -> tuple[Guest, Build]:
    """The guest that boots the image, and the build it runs (BUILD, or
    when None the guest's own, its first): the guest read from the
    image's headers, or else the only guest of the build."""
    kind = image.kind(path)
    if build is None:
        guest = guest_of_kind(kind) if kind is not None else None
        if guest is not None:
            return guest, guest.builds[0]
        # An image of no kind known (a multiboot image, say) is the
        # amd64 build's, as it always was.
        build = guests.default_build()
    running = guests_running(build.name)
    if kind is None:
        if len(running) == 1:
            return running[0], build
        raise NoVerdict(f"{path} is a kernel image of no kind this tool knows, and the {build.name} build "
                        f"runs on {' and '.join(g.name for g in running)} kernels: cannot tell which guest boots it")
    guest = guest_of_kind(kind)
    if guest is None:
        raise NoVerdict(f"{path} is a kernel image of kind {kind}, which no declared guest boots")
    if guest not in running:
        raise NoVerdict(f"{path} is a kernel image of kind {kind}, for the {guest.name} guest, which runs "
                        f"{listed([b.name for b in guest.builds], 'build')}, not the {build.name} one")
    return guest, build


def named_as(named: str, release: str | None, refresh: bool) -> str:
    """What NAMED is, "package" (a package's name), "deb" (a package's
    file) or "image", once it passed the checks a user's input gets (a
    RELEASE or a REFRESH only for a package's name)."""
    path = Path(named)
    if release is not None and path.exists():
        raise NoVerdict(f"--release names the release of a package name, and {shown(named)} is a file")
    if refresh and path.exists():
        raise NoVerdict(f"--refresh refreshes the lists of a package name's release, and {shown(named)} is a file")
    if not path.exists() and PACKAGE_NAME.fullmatch(named):
        return "package"
    if problem := unreadable_input(path, "kernel image", MOST_IMAGE_BYTES):
        raise NoVerdict(problem)
    if not path.exists() and not path.is_symlink():
        raise WrongCommandLine(f"{shown(named)}: no such file")
    if not (path.is_file() and os.access(path, os.R_OK)):
        raise NoVerdict(f"no readable kernel image at {shown(named)}")
    return "deb" if named.endswith(".deb") else "image"


def booting(arch: str | None, builds: tuple[Build, ...]) -> list[Guest]:
    """The guests that may boot a kernel of a Debian architecture (None:
    not known) and run BUILDS' first."""
    running = guests_running(builds[0].name) if builds else all_guests()
    if arch is None:
        return list(running) if builds else []
    return [g for g in running if any(k.debian_arch == arch for k in g.kernels)]


def deb_arch(deb: Path) -> str | None:
    """A .deb's architecture, read from its control data; None when it has none."""
    if shutil.which("dpkg-deb") is None:
        return None
    status, arch, _ = ending.run(["dpkg-deb", "-f", str(deb), "Architecture"], DPKG_DEB_TIMEOUT)
    return (arch.strip() or None) if status == 0 else None


def config_beside(path: Path) -> Path | None:
    """The configuration of the image at PATH, where it is kept beside it:
    the kernel cache's config by its vmlinuz, /boot's config-VERSION by its
    vmlinuz-VERSION, a build directory's .config above its image."""
    candidates = [path.parent / "config"] if path.name == "vmlinuz" else []
    if path.name.startswith("vmlinuz-"):
        candidates.append(path.parent / f"config-{path.name.removeprefix('vmlinuz-')}")
    # A tree's image is its top directory's (user-mode Linux's linux,
    # vmlinux) or a few below (arch/x86/boot/bzImage).
    for directory in [path.parent, *path.parent.parents][:4]:
        if (directory / ".config").is_file() and (directory / "Makefile").is_file():
            candidates.append(directory / ".config")
            break
    return next((c for c in candidates if c.is_file()), None)


def unfit_config(path: Path, guest: Guest, build: Build) -> str | None:
    """Why the image's configuration, when it is kept beside it, cannot
    run the check with BUILD: an option the check needs that is not set,
    or the compat path of the build; None when it can, or is not known."""
    config = config_beside(path)
    if config is None:
        return None
    try:
        options = parse_config(config)
    except OSError:
        return None
    missing = [item.partition("=")[0] for item in CHECK_CONFIG if options.get(item.partition("=")[0]) != item.partition("=")[2]]
    if missing:
        return f"its configuration ({config}) lacks {', '.join(missing)}, which the check needs"
    compat = guest.compat_unset(build, options)
    if compat is not None:
        return f"its configuration ({config}) lacks {compat}, which the {build.name} build needs"
    return None


# A kernel package by name, NAME or NAME:ARCH.
PACKAGE_NAME = re.compile(r"linux-image-[a-z0-9][a-z0-9.+~-]*(:[a-z0-9]+)?")


def modules_root(directory: Path) -> Path:
    """The tree holding lib/modules: DIR itself, or DIR/usr when only
    that has one (trixie's packages keep their modules there)."""
    if not (directory / "lib" / "modules").is_dir() and (directory / "usr" / "lib" / "modules").is_dir():
        return directory / "usr"
    return directory


DPKG_DEB_TIMEOUT = 600
# The largest kernel image of any package: Debian's are tens of MB.
MOST_IMAGE_BYTES = 512 << 20
# What an unpack may write past the package's Installed-Size (in KiB,
# rounded per file): its control files, a file system's blocks.
UNPACK_SLACK = 16 << 20


def unpack_too_large(deb: Path) -> str | None:
    """Why DEB is not to be unpacked, seen in its listing before a byte
    is written: its files sum to more than its Installed-Size declares,
    or its kernel image is larger than any kernel's (a sparse file of
    GiBs of nothing packs small)."""
    status, fields, _ = ending.run(["dpkg-deb", "-f", str(deb), "Installed-Size"], DPKG_DEB_TIMEOUT)
    declared = int(fields.strip()) * 1024 if status == 0 and fields.strip().isdigit() else None
    status, listing, _ = ending.run(["dpkg-deb", "-c", str(deb)], DPKG_DEB_TIMEOUT)
    if status != 0:
        return None  # unpacking it says why
    total = 0
    for line in listing.splitlines():
        fields = line.split(None, 5)
        if len(fields) < 6 or not fields[2].isdigit():
            continue
        size, name = int(fields[2]), fields[5]
        total += size
        if re.fullmatch(r"\./(usr/lib/linux-image-[^/]*/|boot/)(vmlinu[xz]|Image|zImage|bzImage)[^/]*", name) \
                and size > MOST_IMAGE_BYTES:
            return (f"{deb} holds {name.removeprefix('./')} of {size} bytes, larger than any kernel image "
                    f"({MOST_IMAGE_BYTES} at most): not unpacked")
    if declared is not None and total > declared + UNPACK_SLACK:
        return (f"{deb} holds {total} bytes of files, more than its Installed-Size of {declared // 1024} KiB "
                "declares: not unpacked")
    return None


def unpacked_deb(deb: Path, work: Path) -> Path:
    """A kernel .deb unpacked into WORK in the kernel cache's layout,
    bounded first (unpack_too_large)."""
    need("dpkg-deb=dpkg")
    if problem := unpack_too_large(deb):
        raise NoVerdict(problem)
    files = work / "package"
    # Its control file too (in DEBIAN/): a package that holds no image
    # names the one that does.
    status, _, err = ending.run(["dpkg-deb", "-R", str(deb), str(files)], DPKG_DEB_TIMEOUT)
    if status != 0:
        said = err.strip().splitlines() or ["no output" if status is not None else f"no end within {DPKG_DEB_TIMEOUT} s"]
        raise NoVerdict(f"{deb} is not a package dpkg-deb can unpack: {said[-1]}")
    try:
        unpacked_kernel(files, work / "kernel", deb.name)
    except ArchiveError as error:
        raise NoVerdict(str(error)) from error
    finally:
        shutil.rmtree(files, ignore_errors=True)
    return work / "kernel"


def package_arch(package: str) -> str:
    """The Debian architecture of a kernel package's name: that of the
    declared flavour it ends with, else this machine's."""
    flavours = sorted(((k.meta.removeprefix("linux-image-"), k.debian_arch) for g in all_guests() for k in g.kernels),
                      key=lambda pair: -len(pair[0]))
    for flavour, arch in flavours:
        if package.endswith(f"-{flavour}"):
            return arch
    return apt_pkg().get_architectures()[0]


def modules_used(arch: str) -> bool:
    """Whether a guest that boots the kernels of a Debian architecture
    loads modules: a kernel of the split layout without them is smaller."""
    return any(g.modules for g in all_guests() if any(k.debian_arch == arch for k in g.kernels))


def fetched_package(named: str, release: str | None, work: Path, out, refresh: bool = False,
                    modules: bool = True, progress: archive.Progress | None = None,
                    judged: Judged | None = None) -> tuple[Path, str, Path]:
    """A kernel package of a Debian release fetched through the matrix's
    archive path into the kernel cache, each of its files verified (its
    modules only when MODULES); the release's lists refreshed first when
    REFRESH, or when stale; PROGRESS told of each download, as the archive
    tells it; JUDGED told which package, of which source, it is."""
    package, _, arch = named.partition(":")
    need(*archive.NEEDS)
    try:
        release = release or machine_release()
        if not release:
            raise NoVerdict("this machine names no Debian release in /etc/os-release: name one with --release")
        arch = arch or package_arch(package)
        with archive.machine_archive((release,), refresh) as reader:
            reader.progress = progress
            stanzas = reader.kernel_stanzas(release, arch)
            stanza = kernel_package(stanzas, package, f"{release} for {arch}")
            kernel = reader.fetch_kernel(stanza, modules and modules_used(arch), stanzas)
    except ArchiveError as error:
        raise NoVerdict(f"{named}: {error}") from error
    if judged is not None:
        judged.package, judged.package_version, judged.release, judged.arch = kernel.package, kernel.version, release, arch
        judged.source, judged.source_version = source_of(stanza)
    out.line(f"{named} of {release}: {kernel.package} {kernel.version}")
    return kernel.image, f"{kernel.package} {kernel.version} ({release}, {arch})", kernel.modules


def sha256_of(path: Path) -> str:
    """The file's SHA256, "" when it cannot be read."""
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as stream:
            while chunk := stream.read(1 << 20):
                digest.update(chunk)
    except OSError:
        return ""
    return digest.hexdigest()
