"""The guest's initramfs: a newc cpio archive, written here.

It holds init (which also stands in as /bin/true), the program, the table
of cases init runs, and, with --modules, the modules the guest declares
with what they depend on, listed in the order init loads them.
"""
from __future__ import annotations

import gzip
import lzma
import shutil
import stat
import subprocess
from pathlib import Path, PurePath
from typing import BinaryIO

from . import image
from .errors import NoVerdict

SUFFIXES = (".ko", ".ko.xz", ".ko.gz", ".ko.zst")


class Archive:
    """A newc archive being written to a binary stream: directories,
    files, symlinks and device nodes, all owned by root, with time stamps
    of 0. finish() writes the trailer."""

    def __init__(self, out: BinaryIO):
        self._out = out
        self._inode = 0

    def _entry(self, name: str, mode: int, data: bytes = b"", device: tuple[int, int] = (0, 0)) -> None:
        self._inode += 1
        encoded = name.encode() + b"\0"
        links = 2 if stat.S_ISDIR(mode) else 1
        fields = (self._inode, mode, 0, 0, links, 0, len(data), 0, 0, *device, len(encoded), 0)
        header = b"070701" + b"".join(b"%08x" % field for field in fields)
        self._out.write(header + encoded + _padding(len(header) + len(encoded)))
        self._out.write(data + _padding(len(data)))

    def directory(self, name: str) -> None:
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name: str, data: bytes, mode: int = 0o644) -> None:
        self._entry(name, stat.S_IFREG | mode, data)

    def symlink(self, name: str, target: str) -> None:
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def character_device(self, name: str, major: int, minor: int, mode: int = 0o600) -> None:
        self._entry(name, stat.S_IFCHR | mode, device=(major, minor))

    def finish(self) -> None:
        self._entry("TRAILER!!!", 0)


def _padding(length: int) -> bytes:
    return b"\0" * (-length % 4)


def write(path: Path, init: Path, program: Path, cases: str, modules: list[tuple[str, bytes]]) -> None:
    """Writes the initramfs: `cases` is init's table of cases, `modules`
    the (name, contents) of each module in loading order."""
    with open(path, "wb") as out:
        archive = Archive(out)
        for directory in ("bin", "dev", "proc", "lib", "lib/modules"):
            archive.directory(directory)
        archive.file("init", init.read_bytes(), 0o755)
        # One executable, three names: init tells them apart by argv[0].
        archive.symlink("bin/true", "/init")
        archive.symlink("bin/poweroff", "/init")
        archive.file("bin/trace-survival-check", program.read_bytes(), 0o755)
        archive.file("cases", cases.encode())
        load = ""
        for name, contents in modules:
            archive.file(f"lib/modules/{name}.ko", contents)
            load += f"/lib/modules/{name}.ko\n"
        archive.file("modules", load.encode())
        archive.finish()


def module_name(path: str | PurePath) -> str:
    """A module's name from its file's name or path (or from a name), as
    the kernel writes it: with underscores."""
    name = PurePath(path).name
    for suffix in SUFFIXES:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
            break
    return name.replace("-", "_")


def module_contents(path: Path) -> bytes:
    """A module's ELF file, decompressed: the kernel's finit_module takes
    compressed ones only from 6.4 on and only when built to."""
    try:
        if path.name.endswith(".xz"):
            return lzma.decompress(path.read_bytes())
        if path.name.endswith(".gz"):
            return gzip.decompress(path.read_bytes())
        if path.name.endswith(".zst"):
            if shutil.which("zstd") is None:
                raise NoVerdict(f"{path} is compressed with zstd, and zstd is not installed")
            return subprocess.run(["zstd", "-dcq", str(path)], check=True, capture_output=True).stdout
    except (lzma.LZMAError, gzip.BadGzipFile, EOFError, subprocess.CalledProcessError) as error:
        raise NoVerdict(f"{path} cannot be decompressed: damaged or cut short") from error
    return path.read_bytes()


def module_tree(directory: Path) -> Path:
    """The one lib/modules/VERSION under `directory`."""
    versions = sorted(p for p in (directory / "lib" / "modules").glob("*") if p.is_dir())
    if len(versions) != 1:
        found = ", ".join(p.name for p in versions) or "none"
        raise NoVerdict(f"--modules {directory} needs exactly one lib/modules/VERSION in it (found: {found})")
    return versions[0]


def modules(directory: Path, wanted: tuple[str, ...]) -> list[tuple[str, bytes]]:
    """The modules `wanted` and what they depend on, each after its own
    dependencies, as (name, contents). The dependencies come from
    modules.dep when depmod has run, else from each module's own
    .modinfo (a kernel package ships no modules.dep)."""
    tree = module_tree(directory)
    by_name = {module_name(p): p for p in tree.rglob("*.ko*") if p.name.endswith(SUFFIXES)}
    listed = _modules_dep(tree)
    loaded: dict[str, bytes] = {}

    def visit(name: str, needed_by: str | None) -> None:
        name = name.replace("-", "_")
        if name in loaded:
            return
        path = by_name.get(name)
        if path is None:
            whose = f" (needed by {needed_by})" if needed_by else ""
            raise NoVerdict(f"no module {name}{whose} in {tree}")
        contents = module_contents(path)
        if listed is not None:
            depends = [module_name(Path(d)) for d in listed.get(path.relative_to(tree).as_posix(), [])]
        else:
            depends = _modinfo_depends(contents)
        loaded[name] = b""  # a cycle stops here
        for dependency in depends:
            visit(dependency, name)
        del loaded[name]
        loaded[name] = contents

    for name in wanted:
        visit(name, None)
    return list(loaded.items())


def _modules_dep(tree: Path) -> dict[str, list[str]] | None:
    dep = tree / "modules.dep"
    if not dep.is_file():
        return None
    try:
        text = dep.read_bytes().decode()
    except UnicodeDecodeError as error:
        raise NoVerdict(f"{dep} is not a modules.dep: byte {error.start} is not UTF-8 text") from None
    table = {}
    for line in text.splitlines():
        module, _, depends = line.partition(":")
        table[module.strip()] = depends.split()
    return table


def _modinfo_depends(contents: bytes) -> list[str]:
    modinfo = image.elf_sections(contents).get(b".modinfo", b"")
    for field in modinfo.split(b"\0"):
        if field.startswith(b"depends="):
            return [d for d in field[len(b"depends=") :].decode(errors="replace").split(",") if d]
    return []
