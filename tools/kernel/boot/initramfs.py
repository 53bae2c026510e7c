"""The guest's initramfs: a newc cpio archive, written here.

It holds init (which also stands in as /bin/true), the program, the table
of cases init runs, and, with --modules, the modules the guest declares
with what they depend on, listed in the order init loads them (kmod's).
"""
from __future__ import annotations

import gzip
import lzma
import shutil
import stat
import tempfile
from pathlib import Path, PurePath
from typing import BinaryIO

from ..debian.layouts import KMOD_INPUTS
from ..process import ending
from ..process.errors import NoVerdict, shown
from ..process.packages import need

SUFFIXES = (".ko", ".ko.xz", ".ko.gz", ".ko.zst")


class Archive:
    """A newc archive being written to a binary stream: directories,
    files, symlinks and device nodes, all owned by root, with time stamps
    of 0. finish() writes the trailer. Written here rather than by cpio(1),
    which archives a tree on disk: the console's device node would take
    root to make there, and these few fields are the whole format."""

    def __init__(self, out: BinaryIO | gzip.GzipFile):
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


def write(path: Path, init: Path, programs: list[tuple[str, Path]], cases: str,
          modules: list[tuple[str, bytes]]) -> None:
    """Writes the initramfs: PROGRAMS the (build, executable) of each build
    the guest runs, `cases` init's table of cases, `modules` the (name,
    contents) of each module in loading order. With several builds, each
    build's program waits in /programs and `cases` gives each build's
    cases after a line "build NAME", on which init moves that program to
    /bin/trace-survival-check, where every case runs it."""
    with open(path, "wb") as out:
        archive = Archive(out)
        for directory in ("bin", "dev", "proc", "lib", "lib/modules", *(("programs",) if len(programs) > 1 else ())):
            archive.directory(directory)
        archive.file("init", init.read_bytes(), 0o755)
        # One executable, three names: init tells them apart by argv[0].
        archive.symlink("bin/true", "/init")
        archive.symlink("bin/poweroff", "/init")
        if len(programs) == 1:
            archive.file("bin/trace-survival-check", programs[0][1].read_bytes(), 0o755)
        for build, program in programs if len(programs) > 1 else ():
            archive.file(f"programs/{build}", program.read_bytes(), 0o755)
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
            status, out, _ = ending.run(["zstd", "-dcq", str(path)], 300, binary=True)
            if status != 0:
                raise EOFError(f"zstd ended with status {status}")
            return out
    except (lzma.LZMAError, gzip.BadGzipFile, EOFError) as error:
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
    """The modules `wanted` and what they depend on, in the kernel's own
    order of insertion (kmod's), as (name, contents)."""
    tree = module_tree(directory)
    if not wanted:
        return []
    order: list[Path] = []
    with Modules(tree) as kmod:
        for name in wanted:
            found = kmod.insertion(name)
            if found is None:
                raise NoVerdict(f"no module {name} in {tree}")
            order += found
    return read_modules(order)


def read_modules(paths: list[Path]) -> list[tuple[str, bytes]]:
    """(name, decompressed contents) of each module file, each once."""
    loaded = {}
    for path in dict.fromkeys(paths):
        try:
            loaded[module_name(path)] = module_contents(path)
        except (OSError, lzma.LZMAError, EOFError) as error:
            raise NoVerdict(f"cannot read the module {path}: {error}") from None
    return list(loaded.items())


KMOD = Path("/usr/sbin")
# What reading a kernel's modules needs, as packages.need takes it.
NEEDS = (f"{KMOD}/depmod=kmod", f"{KMOD}/modprobe=kmod")


class Modules:
    """kmod on one kernel's modules (TREE, its lib/modules/VERSION): depmod
    indexes an image of the tree made of links in a scratch directory, so
    that the tree itself (the cache's, or this machine's own) stays as it
    is, and modprobe reads that index, with no configuration of this
    machine's."""

    def __init__(self, tree: Path) -> None:
        need(*NEEDS)
        self.version = tree.name
        self.tree = tree
        self._scratch = tempfile.TemporaryDirectory(prefix="kmod.")
        self.root = Path(self._scratch.name)
        try:
            self._index(tree)
        except OSError as error:
            self._scratch.cleanup()
            raise NoVerdict(f"cannot index the modules of {tree}: {error}") from None
        except BaseException:
            self._scratch.cleanup()
            raise

    def _index(self, tree: Path) -> None:
        image = self.root / "lib" / "modules" / self.version
        image.mkdir(parents=True)
        (self.root / "none").mkdir()
        for entry in tree.iterdir():
            if entry.is_dir() or entry.name in KMOD_INPUTS:
                (image / entry.name).symlink_to(entry.resolve())
        status, _, err = ending.run([f"{KMOD}/depmod", "-C", f"{self.root}/none", "-b", str(self.root), self.version], 300)
        if status != 0:
            raise NoVerdict(f"depmod could not index {tree}: {_last_line(err, status)}")

    def __enter__(self) -> Modules:
        return self

    def __exit__(self, *_) -> None:
        self._scratch.cleanup()

    def insertion(self, name: str) -> list[Path] | None:
        """The module files that loading NAME inserts, in order (what it
        depends on first, soft dependencies included); [] when the kernel
        has it built in, None when it has no such module."""
        status, out, err = ending.run([f"{KMOD}/modprobe", "-C", f"{self.root}/none", "-d", str(self.root),
                                       "-S", self.version, "--show-depends", name], 60)
        if status == 1 and "not found" in err:
            return None
        if status != 0:
            raise NoVerdict(f"modprobe could not resolve {name}: {_last_line(err, status)}")
        image = self.root / "lib" / "modules" / self.version
        return [self._inside(Path(line.split()[1]), image) for line in out.splitlines() if line.startswith("insmod ")]

    def _inside(self, found: Path, image: Path) -> Path:
        """FOUND (a module in the index's image) as the file of the tree
        it stands for, refused when a link takes it out of the tree: a
        kernel's tree names no file of this machine's."""
        try:
            named = self.tree / found.relative_to(image)
        except ValueError:
            named = found
        own = self.tree.resolve()
        target = named.resolve()
        if not target.is_relative_to(own):
            raise NoVerdict(f"the module {shown(named)} is a link out of its kernel's tree (to {shown(target)}): refused")
        return named


def _last_line(err: str, status: int | None) -> str:
    if status is None:
        return "it did not end in time"
    lines = err.strip().splitlines()
    return lines[-1] if lines else f"status {status}"
