"""The release a kernel image names itself (kernel/boot/image.py), which
check-kernel holds against the kernel the guest's init says it ran: an
x86 boot header's version string, the banner of an image as it is, or in
its gzip compression (whole, or an EFI zboot payload); none otherwise."""
from __future__ import annotations

import gzip
import random
import struct
import tempfile
import unittest
import zlib
from pathlib import Path

from kernel.boot import image

BANNER = b"Linux version 6.1.0-59-cloud-amd64 (debian-kernel@lists.debian.org) (gcc-12) #1 SMP\n"


def boot_header(version: bytes | None) -> bytes:
    """An x86 boot image whose header (version 2.15) points at VERSION
    (at 0x200 + its offset), or has no version string when None."""
    data = bytearray(0x10010)
    data[0x202:0x206] = b"HdrS"
    struct.pack_into("<H", data, 0x206, 0x20F)
    if version is not None:
        struct.pack_into("<H", data, 0x20E, 0x1000)
        data[0x1200:0x1200 + len(version) + 1] = version + b"\0"
    return bytes(data)


def zboot(payload: bytes) -> bytes:
    """An EFI zboot image whose gzip payload holds PAYLOAD."""
    head = bytearray(0x200)
    head[:2], head[4:8], head[24:28] = b"MZ", b"zimg", b"gzip"
    struct.pack_into("<II", head, 8, 0x200, 0)
    packer = zlib.compressobj(wbits=zlib.MAX_WBITS | 16)
    return bytes(head) + packer.compress(payload) + packer.flush()


class Release(unittest.TestCase):
    def release(self, data: bytes) -> str | None:
        with tempfile.NamedTemporaryFile() as file:
            file.write(data)
            file.flush()
            return image.release(Path(file.name))

    def test_releases(self) -> None:
        # Far into the data, past what one read of the compression gives.
        deep = bytes(3 << 20) + BANNER
        noise = random.Random(0).randbytes(1 << 20)
        rows = (
            ("an x86 boot header's string", boot_header(b"6.1.0-59-cloud-amd64 (debian-kernel@lists.debian.org) #1 SMP"),
             "6.1.0-59-cloud-amd64"),
            ("an x86 boot header without one, its banner compressed", boot_header(None) + gzip.compress(BANNER), None),
            ("an ELF vmlinux's banner", b"\x7fELF" + bytes(60) + b"Linux version %s\0" + BANNER, "6.1.0-59-cloud-amd64"),
            ("a gzip'd Image, deep in", gzip.compress(b"ARM\x64" + deep), "6.1.0-59-cloud-amd64"),
            ("an EFI zboot image of gzip", zboot(deep), "6.1.0-59-cloud-amd64"),
            ("gzip data cut before its banner", gzip.compress(noise + BANNER)[:len(noise) // 2], None),
            ("no banner", bytes(8192), None),
            ("empty", b"", None),
        )
        for what, data, release in rows:
            with self.subTest(what):
                self.assertEqual(self.release(data), release)


if __name__ == "__main__":
    unittest.main()
