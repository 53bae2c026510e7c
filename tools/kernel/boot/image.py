"""What kind of kernel image a file is, read from its own headers.

A guest declares the kinds it boots (Guest.image_kinds); the kinds are:

  x86_64, i386   an x86 boot image (bzImage), 64-bit when its xloadflags
                 say the kernel has a 64-bit entry point
  arm64          an arm64 Image ("ARM\\x64" at offset 56)
  arm            a 32-bit Arm zImage (its magic word at offset 0x24)
  riscv64        a RISC-V Image ("RSC\\x05" at 56, or the older "RISCV")
  s390x          an s390 image ("S390EP" at offset 0x10008)
  loongarch64    a LoongArch EFI application, bare or an EFI zboot image
                 of any compression (its PE header's machine, 0x6264)
  um             a user-mode Linux executable (an ELF file with .uml
                 sections)
  ELF vmlinux    by machine, class and byte order: x86_64, i386, arm64,
                 arm, armeb, riscv64, riscv32, ppc64el, ppc64, ppc, s390x,
                 mips64el, mips64, mipsel, mips, loongarch64

An image compressed as a whole with gzip, or in an EFI zboot wrapper of
gzip, is read through the compression. Anything else is None: unknown.

An image is cut short when its own headers end past the file's end
(unbootable): an x86 boot header's sizes, a PE header's sections and
signature (the EFI stub of arm64, RISC-V and LoongArch images, and EFI
zboot images), a 32-bit Arm zImage's start and end, ELF's program and
section headers.

Read here rather than by file(1) or pyelftools: file names kinds in prose
that changes between its versions and does not tell a bzImage's 64-bit
entry point, and these few header fields need no further package.
"""
from __future__ import annotations

import mmap
import os
import re
import struct
import zlib
from pathlib import Path

# How much of an image the headers need; s390's sits past 64 KiB.
HEAD = 0x10010

# (e_machine, ELF class, byte order) -> kind; None for either class/order.
ELF_MACHINES: dict[tuple[int, int | None, str | None], str] = {
    (62, None, None): "x86_64",
    (3, None, None): "i386",
    (183, None, None): "arm64",
    (40, None, "<"): "arm",
    (40, None, ">"): "armeb",
    (243, 64, None): "riscv64",
    (243, 32, None): "riscv32",
    (21, 64, "<"): "ppc64el",
    (21, 64, ">"): "ppc64",
    (20, None, None): "ppc",
    (22, None, None): "s390x",
    (8, 64, "<"): "mips64el",
    (8, 64, ">"): "mips64",
    (8, 32, "<"): "mipsel",
    (8, 32, ">"): "mips",
    (258, None, None): "loongarch64",
}


def kind(path: Path) -> str | None:
    """The kind of the kernel image at `path`, or None when unknown."""
    with open(path, "rb") as f:
        head = f.read(HEAD)
        if head[:4] == b"\x7fELF":
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
                return _elf_kind(data)
    return _boot_header_kind(head) or _boot_header_kind(_unwrapped(head))


def _boot_header_kind(head: bytes) -> str | None:
    if head[0x202:0x206] == b"HdrS":
        version = struct.unpack_from("<H", head, 0x206)[0]
        xloadflags = struct.unpack_from("<H", head, 0x236)[0] if version >= 0x20C else 0
        return "x86_64" if xloadflags & 1 else "i386"
    if head[56:60] == b"ARM\x64":
        return "arm64"
    if head[56:60] == b"RSC\x05" or head[48:56] == b"RISCV\0\0\0":
        return "riscv64"
    if head[0x24:0x28] in (b"\x18\x28\x6f\x01", b"\x01\x6f\x28\x18"):
        return "arm"
    if head[0x10008:0x1000E] == b"S390EP":
        return "s390x"
    if head[:2] == b"MZ" and _pe_machine(head) == PE_LOONGARCH64:
        return "loongarch64"
    return None


PE_LOONGARCH64 = 0x6264  # IMAGE_FILE_MACHINE_LOONGARCH64


def _pe_machine(head: bytes) -> int | None:
    """The machine of a PE file's header (an EFI application's), whose
    offset the DOS header gives at 0x3c."""
    if len(head) < 0x40:
        return None
    offset = struct.unpack_from("<I", head, 0x3C)[0]
    if head[offset : offset + 4] != b"PE\0\0" or len(head) < offset + 6:
        return None
    return struct.unpack_from("<H", head, offset + 4)[0]


def zboot(head: bytes) -> tuple[str, int, int] | None:
    """An EFI zboot image's compression ("gzip", "zstd", ...) and its
    payload's offset and size, from its header; None for any other file."""
    if len(head) < 32 or head[:2] != b"MZ" or head[4:8] != b"zimg":
        return None
    offset, size = struct.unpack_from("<II", head, 8)
    return head[24:32].rstrip(b"\0").decode("ascii", "replace"), offset, size


def _unwrapped(head: bytes) -> bytes:
    """The start of what a gzip file or a gzip EFI zboot image holds."""
    wrapper = zboot(head)
    if wrapper is not None and wrapper[0] == "gzip":
        head = head[wrapper[1]:]
    if head[:2] != b"\x1f\x8b":
        return b""
    try:
        return zlib.decompressobj(zlib.MAX_WBITS | 16).decompress(head, HEAD)
    except zlib.error:
        return b""


def _elf_kind(data: bytes | mmap.mmap) -> str | None:
    if len(data) < 0x40 or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    bits = 32 if data[4] == 1 else 64
    order = "<" if data[5] == 1 else ">"
    if any(name.startswith(b".uml.") for name in elf_section_names(data)):
        return "um"
    machine = struct.unpack_from(order + "H", data, 18)[0]
    for (m, c, o), name in ELF_MACHINES.items():
        if m == machine and c in (None, bits) and o in (None, order):
            return name
    return None


def elf_section_names(data: bytes | mmap.mmap) -> list[bytes]:
    """The names of an ELF file's sections; none when its section headers
    cannot be read."""
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        shoff = struct.unpack_from(order + "Q", data, 0x28)[0]
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x3A)
        entry = order + "IIQQQQ"
    else:
        shoff = struct.unpack_from(order + "I", data, 0x20)[0]
        shentsize, shnum, shstrndx = struct.unpack_from(order + "HHH", data, 0x2E)
        entry = order + "IIIIII"
    try:
        headers = [struct.unpack_from(entry, data, shoff + i * shentsize) for i in range(shnum)]
        strings_at, strings_size = headers[shstrndx][4:6]
    except (struct.error, IndexError):
        return []
    strings = data[strings_at : strings_at + strings_size]
    return [strings[h[0] : strings.find(b"\0", h[0])] for h in headers]


# Whole-file wrappings that no guest's loader takes off: (magic, name).
COMPRESSIONS = ((b"\x1f\x8b", "gzip"), (b"\xfd7zXZ\0", "xz"), (b"\x28\xb5\x2f\xfd", "zstd"),
                (b"BZh", "bzip2"), (b"\x04\x22\x4d\x18", "lz4"), (b"\x89LZO", "lzop"))

# The kinds whose images carry their own decompressor: QEMU boots them
# as they are, never through a compression around the whole file.
SELF_DECOMPRESSING = ("x86_64", "i386", "arm")


def unbootable(path: Path) -> str | None:
    """Why the file at `path` cannot be a bootable kernel image, read from
    what it is (empty, compressed as a whole, cut short), or None."""
    with open(path, "rb") as f:
        head = f.read(HEAD)
        size = os.fstat(f.fileno()).st_size
        if not head:
            return "is empty"
        compression = next((name for magic, name in COMPRESSIONS if head.startswith(magic)), None)
        if compression is not None:
            inner = _boot_header_kind(_unwrapped(head)) if compression == "gzip" else None
            if inner is None:
                return f"is {compression}-compressed data, not a kernel image of a kind this tool knows"
            if inner in SELF_DECOMPRESSING:
                return (f"is {compression}-compressed data holding a boot image of kind {inner}, which QEMU boots "
                        "only as it is: decompress it first (zcat)")
            return None
        declared = _declared_size(f, head)
    if declared is not None and size < declared[1]:
        return f"is cut short: its {declared[0]} says {declared[1]} bytes, the file has {size}"
    return None


def _declared_size(f, head: bytes) -> tuple[str, int] | None:
    """The least size of the file whose start is HEAD, as its own headers
    give it, and which header says so; None when they give none. An arm64
    or RISC-V Image's image_size counts its BSS, past the file's end, so
    their size comes from the PE header of their EFI stub (every Debian
    kernel of theirs has one); an s390 image declares none."""
    if head[:4] == b"\x7fELF":
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            return _elf_size(data)
    wanted = _x86_size(head)
    if wanted is not None:
        return "boot header", wanted
    if head[0x24:0x28] in (b"\x18\x28\x6f\x01", b"\x01\x6f\x28\x18"):
        order = "<" if head[0x24] == 0x18 else ">"
        start, end = struct.unpack_from(order + "II", head, 0x28)
        return ("zImage header", end - start) if end > start else None
    if head[:2] == b"MZ":
        return _pe_size(f, head)
    return None


def _pe_size(f, head: bytes) -> tuple[str, int] | None:
    """Where a PE file's last part ends: its headers, each section's raw
    data, its attribute certificates (a signed kernel's signature) and,
    of an EFI zboot image, the compressed payload."""
    ends = []
    if head[4:8] == b"zimg":
        ends.append(sum(struct.unpack_from("<II", head, 8)))
    offset = struct.unpack_from("<I", head, 0x3C)[0] if len(head) >= 0x40 else 0
    if head[offset : offset + 4] == b"PE\0\0" and len(head) >= offset + 24:
        sections, optional = struct.unpack_from("<H12xH", head, offset + 6)
        table = offset + 24 + optional
        f.seek(table)
        raw = f.read(sections * 40)
        ends.append(table + sections * 40)
        for at in range(0, len(raw) - 39, 40):
            size, pointer = struct.unpack_from("<II", raw, at + 16)
            if size:
                ends.append(pointer + size)
        # The certificate table, the fifth data directory: a file offset.
        magic = struct.unpack_from("<H", head, offset + 24)[0] if len(head) >= offset + 26 else 0
        directories = offset + 24 + {0x10B: 96, 0x20B: 112}.get(magic, optional)
        if directories + 40 <= offset + 24 + optional and len(head) >= directories + 40:
            where, size = struct.unpack_from("<II", head, directories + 32)
            if size:
                ends.append(where + size)
    return ("PE header", max(ends)) if ends else None


def _elf_size(data: bytes | mmap.mmap) -> tuple[str, int] | None:
    """Where an ELF file's last part ends: its program headers, what each
    loads from the file, and its section headers."""
    if len(data) < 0x40 or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    order = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        phoff, shoff = struct.unpack_from(order + "QQ", data, 0x20)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(order + "HHHH", data, 0x36)
        entry, offset_at, size_at = order + "IIQQQQQQ", 2, 5  # p_offset, p_filesz
    else:
        phoff, shoff = struct.unpack_from(order + "II", data, 0x1C)
        phentsize, phnum, shentsize, shnum = struct.unpack_from(order + "HHHH", data, 0x2A)
        entry, offset_at, size_at = order + "IIIIIIII", 1, 4
    ends = [phoff + phnum * phentsize]
    if shnum:
        ends.append(shoff + shnum * shentsize)
    for i in range(phnum):
        at = phoff + i * phentsize
        if at + struct.calcsize(entry) > len(data):
            break
        header = struct.unpack_from(entry, data, at)
        if header[0] == 1 and header[size_at]:  # PT_LOAD, with bytes in the file
            ends.append(header[offset_at] + header[size_at])
    return "ELF headers", max(ends)


def _x86_size(head: bytes) -> int | None:
    """The size an x86 boot image's header gives: its setup sectors (4
    when the field is 0) and its protected-mode part, in 16-byte units."""
    if head[0x202:0x206] != b"HdrS":
        return None
    setup_sectors = head[0x1F1] or 4
    return (setup_sectors + 1) * 512 + struct.unpack_from("<I", head, 0x1F4)[0] * 16


# The banner every kernel keeps and logs first (init/version.c): "Linux
# version RELEASE (BUILDER) ...", RELEASE being what uname -r says.
BANNER = re.compile(rb"Linux version ([0-9][!-~]*) \(")
# How much a compressed image may give out while its banner is looked for.
MOST_UNPACKED = 512 << 20


def release(path: Path) -> str | None:
    """The kernel release the image at PATH names itself, as its kernel's
    uname will: an x86 boot image's header string, else the banner in
    the file, or in what its gzip compression holds; None when it holds
    none that can be read."""
    with open(path, "rb") as f:
        head = f.read(HEAD)
        if head[0x202:0x206] == b"HdrS" and struct.unpack_from("<H", head, 0x206)[0] >= 0x200:
            offset = struct.unpack_from("<H", head, 0x20E)[0]
            if offset:
                named = head[offset + 0x200 : offset + 0x200 + 256].split(b"\0", 1)[0].split(b" ", 1)[0]
                return named.decode(errors="replace") or None
        if os.fstat(f.fileno()).st_size == 0:
            return None
        with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as data:
            found = BANNER.search(data)
            if found:
                return found.group(1).decode()
            if head[:2] == b"\x1f\x8b":
                return _unpacked_banner(data, 0)
            if head[:2] == b"MZ" and head[4:8] == b"zimg" and head[24:28] == b"gzip":
                return _unpacked_banner(data, struct.unpack_from("<I", head, 8)[0])
    return None


def _unpacked_banner(data: mmap.mmap, start: int) -> str | None:
    """The banner in the gzip stream at START of DATA, read in pieces."""
    unpacker = zlib.decompressobj(zlib.MAX_WBITS | 16)
    carried, given = b"", 0
    for at in range(start, len(data), 1 << 20):
        try:
            piece = unpacker.decompress(data[at : at + (1 << 20)])
        except zlib.error:
            return None
        given += len(piece)
        found = BANNER.search(carried + piece)
        if found:
            return found.group(1).decode()
        if unpacker.eof or given > MOST_UNPACKED:
            return None
        carried = (carried + piece)[-256:]
    return None
