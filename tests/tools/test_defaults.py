"""check-kernel's defaults from the kernel (kernel/check.py): the guest's
own build unless one is named; the configuration kept beside an image, read before any guest starts, refuses
a build whose compat path it lacks and a kernel that lacks what the check
needs, naming the option; a panic that says the kernel took no initramfs
names the option it needs."""
from __future__ import annotations

import tempfile
import unittest
from pathlib import Path

from kernel.judge import check, kernels
from kernel.guests import CHECK_CONFIG, all_guests

GUESTS = {guest.name: guest for guest in all_guests()}
BUILDS = {b.name: b for guest in all_guests() for b in guest.builds}
# Debian's cloud amd64 kernel: IA32 emulation, no x32.
CLOUD = "\n".join([*CHECK_CONFIG, "CONFIG_IA32_EMULATION=y", "# CONFIG_X86_X32_ABI is not set"]) + "\n"
# Debian's generic amd64 kernel before 5.18, whose x32 option had another name.
OLD_GENERIC = "\n".join([*CHECK_CONFIG, "CONFIG_IA32_EMULATION=y", "CONFIG_X86_X32=y"]) + "\n"
# A user-mode tree's own defconfig, with no initramfs.
UM_DEFCONFIG = "\n".join([*(o for o in CHECK_CONFIG if "INITRD" not in o), "# CONFIG_BLK_DEV_INITRD is not set"]) + "\n"


class Config(unittest.TestCase):
    def setUp(self) -> None:
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.root = Path(scratch.name)

    def layout(self, files: dict[str, str]) -> None:
        for name, text in files.items():
            (self.root / name).parent.mkdir(parents=True, exist_ok=True)
            (self.root / name).write_text(text)

    def test_read_before_the_boot(self) -> None:
        rows = (
            # how the files lie, the image, the guest and build, the refusal (None: none)
            ("the cache's layout", {"k/vmlinuz": "", "k/config": CLOUD}, "k/vmlinuz", "x86_64", "x32",
             "its configuration ({root}/k/config) lacks CONFIG_X86_X32_ABI, which the x32 build needs"),
            ("a build whose compat path is there", {"k/vmlinuz": "", "k/config": CLOUD}, "k/vmlinuz", "x86_64", "i386", None),
            ("the native build", {"k/vmlinuz": "", "k/config": CLOUD}, "k/vmlinuz", "x86_64", "amd64", None),
            ("x32 under its name before 5.18", {"k/vmlinuz": "", "k/config": OLD_GENERIC}, "k/vmlinuz", "x86_64", "x32", None),
            ("/boot's layout", {"boot/vmlinuz-6.1.0-59-cloud-amd64": "", "boot/config-6.1.0-59-cloud-amd64": CLOUD},
             "boot/vmlinuz-6.1.0-59-cloud-amd64", "x86_64", "x32",
             "its configuration ({root}/boot/config-6.1.0-59-cloud-amd64) lacks CONFIG_X86_X32_ABI, which the x32 build needs"),
            ("a tree's image", {"t/Makefile": "", "t/.config": UM_DEFCONFIG, "t/linux": ""}, "t/linux", "um", "um",
             "its configuration ({root}/t/.config) lacks CONFIG_BLK_DEV_INITRD, which the check needs"),
            ("a tree's image a few below", {"t/Makefile": "", "t/.config": CLOUD, "t/arch/x86/boot/bzImage": ""},
             "t/arch/x86/boot/bzImage", "x86_64", "x32",
             "its configuration ({root}/t/.config) lacks CONFIG_X86_X32_ABI, which the x32 build needs"),
            ("no configuration beside it", {"k/bzImage": ""}, "k/bzImage", "x86_64", "x32", None),
        )
        for name, files, image, guest, build, refusal in rows:
            with self.subTest(name):
                self.setUp()
                self.layout(files)
                got = kernels.unfit_config(self.root / image, GUESTS[guest], BUILDS[build])
                self.assertEqual(got, refusal if refusal is None else refusal.format(root=self.root))

    def test_the_build_defaults_to_the_guests_own(self) -> None:
        arm64 = bytearray(4096)
        arm64[56:60] = b"ARM\x64"
        rows = (
            # the image's first bytes, the build asked for, the guest and build chosen
            ("an arm64 Image", bytes(arm64), None, ("arm64", "arm64")),
            ("an arm64 Image, a compat build", bytes(arm64), "armhf", ("arm64", "armhf")),
        )
        for name, head, asked, chosen in rows:
            with self.subTest(name):
                self.layout({"image": ""})
                (self.root / "image").write_bytes(head)
                guest, build = kernels.choose_guest(self.root / "image", BUILDS[asked] if asked else None)
                self.assertEqual((guest.name, build.name), chosen)
        # An image of no kind known: the amd64 build's guest, as always.
        (self.root / "unknown").write_bytes(bytes(4096))
        guest, build = kernels.choose_guest(self.root / "unknown", None)
        self.assertEqual((guest.name, build.name), ("x86_64", "amd64"))

    def test_a_panic_without_an_initramfs_names_the_option(self) -> None:
        self.assertIn("CONFIG_BLK_DEV_INITRD=y", check.panic_hint("not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"))
        self.assertEqual(check.panic_hint("not syncing: Attempted to kill init!"), "")


if __name__ == "__main__":
    unittest.main()
