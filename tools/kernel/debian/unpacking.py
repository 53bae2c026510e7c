"""A kernel's packages unpacked into the cache's layout: vmlinuz, config,
package and modules/lib/modules/RELEASE, from one package or from the
split layout's parts, its modules only when a run loads them."""
from __future__ import annotations

import os
from pathlib import Path

from .base import CHILDREN, ArchiveError, apt_pkg, stanza_fields
from .layouts import CONFIG_PART, IMAGE_PART, KMOD_INPUTS, MODULES_PART, depends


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
        stanza = stanza_fields(apt_pkg().TagSection(control.read_text(errors="replace").strip("\n") + "\n"))
    except (OSError, ValueError, ArchiveError):
        return ""
    named = depends(stanza)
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
