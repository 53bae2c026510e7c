"""One frozen declaration per guest architecture, one module each.

A guest is a kernel architecture that QEMU (or user-mode Linux) can boot;
a build is a static build of the program, which may run on several guests
(armhf runs on armhf and on arm64 kernels). Every other module reads what
differs between architectures from here and branches on nothing else;
docs/adding-a-guest.md walks through the fields.
"""
from __future__ import annotations

import dataclasses
import importlib
import pkgutil
from collections.abc import Mapping

# The two ways a guest's kernel boots, each a class of its own with what
# differs between them: declared here by the guests, run by boot/qemu.py and
# boot/uml.py; the channels are what both connect.
from ..boot.channels import Channels
from ..boot.qemu import Qemu
from ..boot.uml import UserModeLinux

__all__ = ["CHECK_CONFIG", "Build", "Channels", "DebianKernel", "Guest", "Qemu", "Tree", "UserModeLinux",
           "all_builds", "all_guests", "guest_of_kind", "guests_running", "host_guest"]


# The options every guest's kernel needs for the check, whatever its
# architecture: the initramfs, /dev and /proc for init, ELF executables,
# the futexes that threads wait on, user ids other than root, and a console
# to log on.
# Each guest adds its own console and report channel drivers and the compat
# paths of the builds it runs (Tree.config).
CHECK_CONFIG = (
    "CONFIG_BLK_DEV_INITRD=y",
    "CONFIG_DEVTMPFS=y",
    "CONFIG_PROC_FS=y",
    "CONFIG_BINFMT_ELF=y",
    "CONFIG_FUTEX=y",
    "CONFIG_MULTIUSER=y",
    "CONFIG_TTY=y",
    "CONFIG_PRINTK=y",
)


@dataclasses.dataclass(frozen=True)
class Build:
    """A static build of the program, by its --build name."""

    name: str  # "armhf": the name on the command line and in tables
    preset: str  # the CMake preset that builds it ("static" for amd64)
    compiler: str  # the C++ cross compiler, "arm-linux-gnueabihf-g++"
    package: str  # the Debian package that brings it
    # Kernel arguments the build needs, harmless to kernels that do not
    # know them: x32 is built into Debian's generic amd64 kernel but off.
    cmdline: tuple[str, ...] = ()
    # qemu-user's emulator of the build's programs on another host
    # (qemu-user-static's "qemu-aarch64-static"), for the matrix's runtime
    # rows; None for the builds an amd64 host runs itself.
    qemu_user: str | None = None
    # The newer Debian release whose packages bring what the build needs
    # when this machine's release packages none ("trixie"): its compiler,
    # and its qemu-user (qemu-user's, not qemu-user-static's), then run
    # from a private root of that release (tools/kernel/debian/release_root.py).
    release: str = ""

    @property
    def binary_dir(self) -> str:
        """The preset's build directory, relative to the repository: one
        build/ folder holds them all (CMakePresets.json)."""
        return f"build/{self.preset}"


# Debian's releases the archive serves, oldest to newest: the stable
# ones, testing (forky), unstable (sid) and experimental, which holds only
# what is newer than unstable.
RELEASES = ("bullseye", "bookworm", "trixie", "forky", "sid", "experimental")


def releases_from(first: str) -> tuple[str, ...]:
    """RELEASES from FIRST on: a flavour Debian added in that release."""
    return RELEASES[RELEASES.index(first):]


@dataclasses.dataclass(frozen=True)
class DebianKernel:
    """A kernel that Debian ships for a guest: the meta package whose
    dependency names the release's default kernel of one flavour."""

    meta: str  # "linux-image-cloud-amd64"
    debian_arch: str  # the Debian architecture of the package, "amd64"
    releases: tuple[str, ...] = RELEASES
    # The builds judged on it, when not every build of the guest.
    builds: tuple[str, ...] | None = None


@dataclasses.dataclass(frozen=True)
class Tree:
    """Building a kernel tree for the guest (check-kernel --tree)."""

    kernel_arch: str  # ARCH= of a kernel tree: "x86", "arm64", "um"
    image: str  # the image the build makes, in its directory: "arch/x86/boot/bzImage"
    config: tuple[str, ...]  # the options the check needs set: CHECK_CONFIG and the guest's own
    cross_compile: str = ""  # CROSS_COMPILE=, "aarch64-linux-gnu-"
    # The configuration the options are merged into: make's target for it.
    # ARCH=x86 picks its default by the host, and MIPS's is not Malta's.
    defconfig: str = "defconfig"


@dataclasses.dataclass(frozen=True)
class Guest:
    """Everything that differs between guest architectures, in a few parts:
    how its kernel boots (a Qemu machine, or UserModeLinux), its console and
    report channels, how a tree is built for it, and the kernels Debian
    ships for it."""

    name: str  # "x86_64", "arm64", "um", ...
    image_kinds: tuple[str, ...]  # what tools.kernel.image calls its images
    builds: tuple[Build, ...]  # the builds that run on it, native first: its compiler builds init
    boot: Qemu | UserModeLinux
    channels: Channels
    tree: Tree | None = None
    kernels: tuple[DebianKernel, ...] = ()
    # Modules init loads, in order, when the kernel needs its drivers as
    # modules (check-kernel --modules).
    modules: tuple[str, ...] = ()
    # The option a kernel of this guest needs set to run a build through a
    # compat path, by build name: ("i386", "CONFIG_IA32_EMULATION"). Two
    # entries of one build are two names of its option, either one enough:
    # kernels before 5.18 call the x32 ABI's CONFIG_X86_X32.
    compat_options: tuple[tuple[str, str], ...] = ()
    # What `uname -m` says on this guest's kernels, when not its name
    # ("aarch64" for arm64): kernel-matrix runs the builds of the guest
    # whose kernel the host runs directly on the host.
    uname: tuple[str, ...] = ()

    def compat_unset(self, build: Build, options: Mapping[str, str]) -> str | None:
        """The compat option BUILD needs that OPTIONS (a kernel's config)
        does not set, under its first name; None when it is set or the
        build needs none."""
        names = [option for name, option in self.compat_options if name == build.name]
        if not names or any(options.get(option) == "y" for option in names):
            return None
        return names[0]

    @property
    def init_build(self) -> Build:
        """The build whose compiler builds the guest's init."""
        return self.builds[0]

    def cmdline(self, build: Build) -> list[str]:
        """The kernel's command line: its console, a panic that ends the
        guest, init's report port, and what the build and the guest need."""
        return [f"console={self.channels.console}", "panic=-1", f"tsc_results={self.channels.report_device}",
                *build.cmdline, *self.boot.cmdline]


def all_guests() -> tuple[Guest, ...]:
    """Every declared guest, in the order of their module names."""
    guests = []
    for module in sorted(m.name for m in pkgutil.iter_modules(__path__)):
        guests.append(importlib.import_module(f"{__name__}.{module}").GUEST)
    return tuple(guests)


def all_builds() -> dict[str, Build]:
    """Every build that runs on some guest, by name."""
    return {b.name: b for g in all_guests() for b in g.builds}


def default_build() -> Build: return all_builds()["amd64"]


def guest_of_kind(kind: str) -> Guest | None:
    """The guest whose kernel images are of `kind`."""
    return next((g for g in all_guests() if kind in g.image_kinds), None)


def host_guest(machine: str) -> Guest | None:
    """The guest whose kernels `uname -m` calls `machine`."""
    return next((g for g in all_guests() if machine in (g.uname or (g.name,))), None)


def guests_running(build: str) -> tuple[Guest, ...]:
    """The guests on which `build` runs."""
    return tuple(g for g in all_guests() if any(b.name == build for b in g.builds))
