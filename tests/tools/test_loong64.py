"""The loong64 guest's own paths, in process: its images known by their PE
header (kernel/boot/image.py), its jobs refused by LAVA's QEMU device type
(kernel/lava/jobs.py), and the programs of a newer release (kernel/debian/release_root.py)
as the guest, its build and its runtime row ask for them."""
from __future__ import annotations

import dataclasses
import re
import struct
import subprocess
import tempfile
import unittest
import zlib
from pathlib import Path

from unittest import mock

from . import fixture
from kernel.boot import image, qemu
from kernel.debian import release_root
from kernel.lava import jobs as lava
from kernel.matrix import cell as matrix_cell, runtime_cells
from kernel.process.errors import NoVerdict
from kernel.guests import all_guests, guest_of_kind


def efi_head(machine: int, zboot: str = "") -> bytes:
    """The start of an EFI application for a PE machine: a DOS header whose
    0x3c names the PE header, wrapped as an EFI zboot image of `zboot`'s
    compression when given (its payload gzip data, as the header says)."""
    head = bytearray(0x200)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<H", head, 0x44, machine)
    if zboot:
        head[4:8] = b"zimg"
        struct.pack_into("<II", head, 8, 0x200, 0)
        head[24:24 + len(zboot)] = zboot.encode()
        gzip = zlib.compressobj(wbits=zlib.MAX_WBITS | 16)
        head += gzip.compress(b"\0" * 0x100) + gzip.flush()
    return bytes(head)


class Images(unittest.TestCase):
    def kind(self, data: bytes) -> tuple[str | None, str | None]:
        with tempfile.NamedTemporaryFile() as file:
            file.write(data)
            file.flush()
            return image.kind(Path(file.name)), image.unbootable(Path(file.name))

    def test_loongarch_efi_applications(self) -> None:
        cases = [
            # (what, the head of the file, its kind)
            ("a bare LoongArch EFI image", efi_head(0x6264), "loongarch64"),
            ("Debian's: a zstd zboot image", efi_head(0x6264, "zstd"), "loongarch64"),
            ("a gzip zboot image", efi_head(0x6264, "gzip"), "loongarch64"),
            # Another architecture's EFI application is not LoongArch's,
            # and a PE offset past the head is no PE header.
            ("an arm64 zboot image of nothing arm64", efi_head(0xAA64, "gzip"), None),
            ("an x86-64 EFI application", efi_head(0x8664), None),
            ("a PE offset past the file", b"MZ" + b"\0" * 0x3A + struct.pack("<I", 0x7FFFFFF0), None),
        ]
        for what, data, kind in cases:
            with self.subTest(what):
                self.assertEqual(self.kind(data), (kind, None))
        self.assertEqual(getattr(guest_of_kind("loongarch64"), "name", None), "loong64")


class Unpacked(unittest.TestCase):
    """What QEMU is given as the kernel of a guest booted without firmware
    (boot/qemu.py): an EFI zboot image of a compression QEMU's loader does
    not take off unpacked to its EFI application, anything else as it is."""

    guest = next(g for g in all_guests() if g.name == "loong64")

    def zboot(self, compression: str, payload: bytes) -> bytes:
        head = bytearray(efi_head(0x6264)[:0x200])
        head[4:8] = b"zimg"
        struct.pack_into("<II", head, 8, 0x200, len(payload))
        head[24:24 + len(compression)] = compression.encode()
        return bytes(head) + payload + b"\0" * 64  # what follows the payload: the image's own code

    def loaded(self, guest, data: bytes) -> tuple[str, bytes]:
        with tempfile.TemporaryDirectory() as directory:
            work = Path(directory)
            (work / "vmlinuz").write_bytes(data)
            with mock.patch.object(qemu, "need"):
                got = qemu.loadable(guest, work / "vmlinuz", work)
            return got.name, got.read_bytes()

    def test_unpacked_for_qemu(self) -> None:
        application = efi_head(0x6264) + b"the kernel"
        packed = subprocess.run(["zstd", "-q", "-c"], input=application, capture_output=True, check=True).stdout
        gzip = zlib.compressobj(wbits=zlib.MAX_WBITS | 16)
        gzipped = self.zboot("gzip", gzip.compress(application) + gzip.flush())
        with_firmware = dataclasses.replace(self.guest, boot=dataclasses.replace(self.guest.boot, firmware="QEMU_EFI.fd"))
        cases = [
            # (what, the guest, the image, what QEMU is given)
            ("Debian's: a zstd zboot image", self.guest, self.zboot("zstd", packed), ("kernel.efi", application)),
            ("a gzip zboot image, which QEMU unpacks", self.guest, gzipped, ("vmlinuz", gzipped)),
            ("a bare EFI application", self.guest, application, ("vmlinuz", application)),
            ("a zstd zboot image booted by the firmware", with_firmware, self.zboot("zstd", packed),
             ("vmlinuz", self.zboot("zstd", packed))),
        ]
        for what, guest, data, given in cases:
            with self.subTest(what):
                self.assertEqual(self.loaded(guest, data), given)

    def test_what_does_not_unpack(self) -> None:
        cases = [
            ("a payload that is no zstd data", self.zboot("zstd", b"not zstd"), "its zstd payload does not unpack: "),
            ("a compression this tool does not unpack", self.zboot("lz4", b"data"),
             "is an EFI zboot image of lz4, which this tool cannot unpack for QEMU"),
        ]
        for what, data, reason in cases:
            with self.subTest(what), self.assertRaisesRegex(NoVerdict, re.escape(reason)):
                self.loaded(self.guest, data)

    def test_booted_without_firmware(self) -> None:
        """QEMU's command line: no -bios, the i8042 driver not run, the
        report on the second UART."""
        command = qemu.qemu_command(self.guest, Path("/k"), Path("/r.cpio"), Path("/w"), self.guest.cmdline(self.guest.builds[0]), "tcg")
        self.assertNotIn("-bios", command)
        self.assertEqual(command[command.index("-serial"):], [
            "-serial", "file:console.log", "-serial", "file:results.log", "-kernel", "/k", "-initrd", "/r.cpio",
            "-append", "console=ttyS0 panic=-1 tsc_results=/dev/ttyS1 initcall_blacklist=i8042_init"])


class Declarations(unittest.TestCase):
    guest = next(g for g in all_guests() if g.name == "loong64")

    def test_lava_has_no_loongarch(self) -> None:
        """LAVA's QEMU device type names no loongarch64: its cells get no
        job, with that reason (kernel-matrix --lava-jobs says it)."""
        self.assertIsNone(lava.lava_arch(self.guest))
        cell = lava.LavaCell(self.guest, self.guest.builds[0], Path("vmlinuz"), Path("modules"), "sid",
                             "linux-image-7.2.13+deb14-loong64 7.2.13-1")
        with tempfile.TemporaryDirectory() as directory:
            jobs = lava.write_jobs([cell], Path(directory))
            self.assertEqual(list(Path(directory).iterdir()), [])
        self.assertEqual([(c.name, reason) for c, reason in jobs.skipped],
                         [("sid-7.2.13+deb14-loong64-loong64", "LAVA's QEMU device type does not run qemu-system-loongarch64")])

    def test_newer_release_needs(self) -> None:
        """What the guest, its build and its runtime row need of this
        machine: mmdebstrap and bubblewrap, not their packages, which
        bookworm lacks or has too old."""
        build = self.guest.builds[0]
        self.assertEqual(self.guest.boot.needs(), (*release_root.NEEDS, "zstd=zstd"))
        self.assertEqual(release_root.compiler_needs(build), release_root.NEEDS)
        row = next(r for r in runtime_cells.RUNTIMES if r.name == "qemu-user-loong64")
        self.assertEqual((row.needs(), row.release), (release_root.NEEDS, "trixie"))
        other = next(g for g in all_guests() if g.name == "riscv64")
        self.assertEqual(other.boot.needs(), ("qemu-system-riscv64=qemu-system-misc",))
        self.assertEqual(getattr(other.boot, "command")(), ["qemu-system-riscv64"])
        self.assertIsNone(release_root.compiler_env(other.builds[0]))

    def test_root_that_cannot_be_made(self) -> None:
        """Why mmdebstrap made no root: an archive without the release (a
        mirror of the machine's release only, a test's archive) said so,
        else mmdebstrap's last line; the runtime row that needs the root
        is then not judged, with that reason."""
        absent = fixture("mmdebstrap-no-release.stderr")
        cases = [
            (absent, "the archive has no trixie, whose qemu-loongarch64 this needs"),
            (absent.replace(" trixie Release' does not", " trixie-updates Release' does not"),
             "mmdebstrap could not make a trixie root for qemu-loongarch64: E: mmdebstrap failed to run"),
            ("E: cannot find package qemu-user\n\n", "mmdebstrap could not make a trixie root for qemu-loongarch64: E: cannot find package qemu-user"),
            ("", "mmdebstrap could not make a trixie root for qemu-loongarch64: it said nothing"),
            (None, f"mmdebstrap could not make a trixie root for qemu-loongarch64: it did not end within {release_root.TIMEOUT} s"),
        ]
        for said, reason in cases:
            with self.subTest(said=said and said.splitlines()[-1]):
                self.assertEqual(release_root.failure("trixie", "qemu-loongarch64", said), reason)
        host = next(g for g in all_guests() if g.name == "x86_64")
        cell = matrix_cell.Cell(runtime_cells.RELEASE, "qemu-user-loong64", self.guest.builds[0], host)
        with mock.patch("kernel.process.packages.need"), \
                mock.patch.object(release_root, "root", side_effect=NoVerdict(cases[0][1])):
            runtime_cells.judge(cell, Path("/nonexistent"))
        self.assertEqual((cell.verdict, cell.reason), (matrix_cell.NOT_JUDGED, cases[0][1]))

    def test_namespace(self) -> None:
        """The root's /usr over this machine's file system, whose library
        cache names the machine's libraries and is hidden."""
        command = release_root.namespace(Path("/cache/roots/trixie_x"))
        self.assertEqual(command[:7], ["bwrap", "--dev-bind", "/", "/", "--ro-bind", "/cache/roots/trixie_x/usr", "/usr"])
        self.assertEqual(command[-4:], ["--ro-bind", "/dev/null", "/etc/ld.so.cache", "--"])


if __name__ == "__main__":
    unittest.main()
