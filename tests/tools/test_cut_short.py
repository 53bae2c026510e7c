"""A kernel image cut short is refused before any guest starts, whatever
its kind (kernel/boot/image.py): the size its own headers give (x86's boot
header, the PE header of an EFI stub or zboot image, a 32-bit Arm zImage's
header, ELF's program and section headers) against the file's. The images
are made here, headers and padding only: each whole, then cut short."""
from __future__ import annotations

import struct
import tempfile
import unittest
from pathlib import Path

from kernel.boot import image


def pe(machine: int, sections: list[tuple[int, int]], *, magic: bytes = b"", at56: bytes = b"",
       certificate: tuple[int, int] = (0, 0), zboot: tuple[int, int] | None = None) -> bytes:
    """The start of a PE file (an EFI stub's), its section table giving
    each (file offset, size) of SECTIONS, and the certificate table (a
    signature) at its offset; AT56 as an arm64 or RISC-V Image's magic
    word; ZBOOT the payload (offset, size) of an EFI zboot image."""
    optional = 112 + 16 * 8  # PE32+, sixteen data directories
    head = bytearray(0x40 + 24 + optional + 40 * len(sections))
    head[:2] = b"MZ"
    if zboot is not None:
        head[4:8] = b"zimg"
        struct.pack_into("<II", head, 8, *zboot)
        head[24:28] = b"gzip"
    head[56:56 + len(at56)] = at56
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HH12xH", head, 0x44, machine, len(sections), optional)
    struct.pack_into("<H", head, 0x58, 0x20B)
    struct.pack_into("<II", head, 0x58 + 112 + 4 * 8, *certificate)
    table = 0x58 + optional
    for i, (offset, size) in enumerate(sections):
        struct.pack_into("<8sIIII", head, table + 40 * i, b".text", size, offset, size, offset)
    return bytes(head + magic)


def elf(bits: int, order: str, machine: int, loads: list[tuple[int, int]], sections_at: int = 0) -> bytes:
    """The headers of an ELF file: a PT_LOAD for each (file offset, size)
    of LOADS, and 3 section headers at SECTIONS_AT (none when 0)."""
    head = bytearray(0x40 if bits == 64 else 0x34)
    head[:6] = b"\x7fELF" + bytes([bits // 32, 1 if order == "<" else 2])
    entry = order + ("IIQQQQQQ" if bits == 64 else "IIIIIIII")
    phentsize = struct.calcsize(entry)
    struct.pack_into(order + "H", head, 18, machine)
    if bits == 64:
        struct.pack_into(order + "QQ", head, 0x20, len(head), sections_at)
        struct.pack_into(order + "HHHH", head, 0x36, phentsize, len(loads), 64, 3 if sections_at else 0)
    else:
        struct.pack_into(order + "II", head, 0x1C, len(head), sections_at)
        struct.pack_into(order + "HHHH", head, 0x2A, phentsize, len(loads), 40, 3 if sections_at else 0)
    for offset, size in loads:
        fields = (1, 5, offset, 0, 0, size, size, 4096) if bits == 64 else (1, offset, 0, 0, size, size, 5, 4096)
        head += struct.pack(entry, *fields)
    return bytes(head)


def zimage(order: str, size: int) -> bytes:
    """The start of a 32-bit Arm zImage of SIZE bytes, loaded at 0."""
    head = bytearray(0x30)
    struct.pack_into(order + "III", head, 0x24, 0x016F2818, 0, size)
    return bytes(head)


def bzimage(paragraphs: int) -> bytes:
    """An x86 boot header: 4 setup sectors, PARAGRAPHS of 16 bytes after."""
    head = bytearray(0x240)
    head[0x1F1] = 4
    struct.pack_into("<I", head, 0x1F4, paragraphs)
    head[0x202:0x206] = b"HdrS"
    struct.pack_into("<HH", head, 0x206, 0x20F, 0)
    return bytes(head)


def arm64_image(image_size: int) -> bytes:
    """A bare arm64 Image, no EFI stub: its header's image_size alone."""
    head = bytearray(64)
    struct.pack_into("<QQ", head, 8, 0, image_size)
    head[56:60] = b"ARM\x64"
    return bytes(head)


KIB = 1024
CASES = [
    # (what, the headers, the whole file's size, which header says so)
    ("an x86 bzImage", bzimage(0x1000), 5 * 512 + 0x10000, "boot header"),
    ("an arm64 Image, its EFI stub signed", pe(0xAA64, [(4 * KIB, 60 * KIB), (64 * KIB, 32 * KIB)], at56=b"ARM\x64",
                                               certificate=(96 * KIB, 1472)), 96 * KIB + 1472, "PE header"),
    ("a RISC-V Image, its EFI stub", pe(0x5064, [(4 * KIB, 40 * KIB)], at56=b"RSC\x05"), 44 * KIB, "PE header"),
    ("an arm64 EFI zboot image", pe(0xAA64, [(4 * KIB, 80 * KIB)], zboot=(4 * KIB, 70 * KIB)), 84 * KIB, "PE header"),
    # The payload, when the sections (here none) end before it.
    ("a LoongArch zboot image, its payload last", pe(0x6264, [], zboot=(4 * KIB, 90 * KIB)), 94 * KIB, "PE header"),
    ("a 32-bit Arm zImage", zimage("<", 50 * KIB), 50 * KIB, "zImage header"),
    ("a big-endian Arm zImage", zimage(">", 50 * KIB), 50 * KIB, "zImage header"),
    ("a ppc64el vmlinux", elf(64, "<", 21, [(64 * KIB, 100 * KIB), (4 * KIB, 8 * KIB)]), 164 * KIB, "ELF headers"),
    ("an s390x vmlinux, its section headers last", elf(64, ">", 22, [(4 * KIB, 8 * KIB)], sections_at=20 * KIB),
     20 * KIB + 3 * 64, "ELF headers"),
    ("a 32-bit MIPS vmlinux", elf(32, ">", 8, [(4 * KIB, 30 * KIB)]), 34 * KIB, "ELF headers"),
]


class CutShort(unittest.TestCase):
    def refusal(self, data: bytes, size: int) -> str | None:
        """unbootable() of a file of SIZE bytes that starts with DATA."""
        with tempfile.NamedTemporaryFile() as file:
            file.write(data[:size])
            file.truncate(size)
            file.flush()
            return image.unbootable(Path(file.name))

    def test_each_kind_whole_then_cut_short(self) -> None:
        for what, data, whole, header in CASES:
            with self.subTest(what):
                self.assertIsNone(self.refusal(data, whole))
                self.assertIsNone(self.refusal(data, whole + 4096), "a longer file (an appended DTB) is whole")
                self.assertEqual(self.refusal(data, whole - 1),
                                 f"is cut short: its {header} says {whole} bytes, the file has {whole - 1}")

    def test_cut_within_the_headers(self) -> None:
        """A file that ends inside its own section or program header table
        is cut short, and says so, not a traceback."""
        arm64 = pe(0xAA64, [(4 * KIB, 60 * KIB)] * 3, at56=b"ARM\x64")
        ppc = elf(64, "<", 21, [(4 * KIB, 60 * KIB)] * 3)
        for what, data, at in (("in a PE section table", arm64, len(arm64) - 50),
                               ("in ELF program headers", ppc, len(ppc) - 30)):
            with self.subTest(what):
                self.assertRegex(self.refusal(data, at) or "", r"^is cut short: its (PE|ELF) headers? says \d+ bytes")

    def test_what_declares_no_file_size(self) -> None:
        """A bare arm64 Image's image_size counts its BSS, past the file's
        end: it bounds no file size, and the image is not refused."""
        self.assertIsNone(self.refusal(arm64_image(1 << 20), 64 * KIB))


if __name__ == "__main__":
    unittest.main()
