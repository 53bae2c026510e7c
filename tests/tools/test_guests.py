"""The guests' declarations (kernel/guests/) as the tools read them: QEMU's
command line from a declaration, the boot kinds, LAVA's name for each
architecture and the qemu-user rows, each from the one place it is
declared."""
from __future__ import annotations

import unittest
from pathlib import Path

from kernel.boot import qemu as boot, uml
from kernel.lava import jobs as lava
from kernel.matrix import runtime_cells
from kernel.guests import Qemu, UserModeLinux, all_builds, all_guests, default_build
from kernel.guests import um, x86_64


class Guests(unittest.TestCase):
    def test_qemu_command_of_a_declaration(self) -> None:
        guest = x86_64.GUEST
        command = boot.qemu_command(guest, Path("/k"), Path("/r.cpio"), Path("/w"),
                                    guest.cmdline(x86_64.X32), "tcg")
        self.assertEqual(command, [
            "qemu-system-x86_64", "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none",
            "-m", "512", "-smp", "2", "-accel", "tcg", "-M", "pc", "-bios", "qboot.rom",
            "-serial", "file:console.log", "-serial", "file:results.log",
            "-kernel", "/k", "-initrd", "/r.cpio",
            "-append", "console=ttyS0 panic=-1 tsc_results=/dev/ttyS1 syscall.x32=y"])

    def test_each_guest_has_one_boot_kind(self) -> None:
        for guest in all_guests():
            with self.subTest(guest=guest.name):
                self.assertIsInstance(guest.boot, (Qemu, UserModeLinux))
                self.assertIs(guest.init_build, guest.builds[0])
                if isinstance(guest.boot, Qemu) and not guest.boot.release:
                    unpacker = () if guest.boot.firmware else ("zstd=zstd",)
                    self.assertEqual(guest.boot.needs(), (f"{guest.boot.binary}={guest.boot.package}", *unpacker))
                    self.assertEqual(guest.boot.accel(False), "tcg")
        self.assertIsInstance(um.GUEST.boot, UserModeLinux)
        self.assertEqual((um.GUEST.boot.needs(), um.GUEST.boot.emulator), ((), "user-mode Linux"))
        with self.assertRaisesRegex(Exception, "^" + uml.NO_ACCELERATOR + "$"):
            um.GUEST.boot.accel(True)

    def test_lavas_name_runs_the_guests_emulator(self) -> None:
        """LAVA's qemu device type runs qemu-system-ARCH for its arch."""
        for guest in all_guests():
            with self.subTest(guest=guest.name):
                arch = lava.lava_arch(guest)
                if arch is not None:
                    self.assertIsInstance(guest.boot, Qemu)
                    self.assertEqual(getattr(guest.boot, "binary"), f"qemu-system-{arch}")
                    self.assertEqual(lava.emulators()[arch], (f"qemu-system-{arch}", getattr(guest.boot, "package")))
        self.assertEqual(sorted(g.name for g in all_guests() if lava.lava_arch(g) is None), ["loong64", "mips64el", "um"])

    def test_a_qemu_user_row_per_build_that_declares_its_emulator(self) -> None:
        rows = {r.name: r for r in runtime_cells.RUNTIMES if r.name.startswith("qemu-user-")}
        declared = {b.name: b.qemu_user for b in all_builds().values() if b.qemu_user}
        self.assertEqual({name.removeprefix("qemu-user-"): (r.prefix[0],) + r.builds for name, r in rows.items()},
                         {name: (emulator, name) for name, emulator in declared.items()})
        self.assertEqual(declared["arm64"], "qemu-aarch64-static")
        self.assertNotIn("amd64", declared)


def keys(arguments: list[str]) -> list[str]:
    """What each kernel argument sets: "console" of "console=ttyS0"."""
    return [argument.split("=", 1)[0] for argument in arguments]


class KernelCommandLine(unittest.TestCase):
    """Each guest's kernel command line, as each way of booting it hands
    it over (QEMU's -append, user-mode Linux's own arguments, a LAVA job's
    -append), sets each argument once: a second console= would open a
    second console, and a second of anything else hides which one the
    kernel took."""

    @staticmethod
    def ways(guest, build) -> dict[str, list[str]]:
        """The kernel's arguments of every way the guest boots with BUILD."""
        import shlex

        import yaml

        found = {}
        cmdline = guest.cmdline(build)
        if isinstance(guest.boot, Qemu):
            command = boot.qemu_command(guest, Path("/k"), Path("/r.cpio"), Path("/w"), cmdline, "tcg")
            found["qemu"] = command[command.index("-append") + 1].split()
        else:
            argv = uml.command(guest, Path("/k"), Path("/w/initramfs.cpio"), Path("/w"), {"console": 4, "results": 3},
                               cmdline)
            found["uml"] = argv[1:]
        arch = lava.lava_arch(guest)
        if arch is not None:
            cell = lava.LavaCell(guest, build, Path("/k"), Path("/m"), "bookworm", f"linux-image-{guest.name} 1")
            job = yaml.safe_load(lava.job_definition(cell, arch, "file:///k", "file:///r.cpio.gz"))
            words = shlex.split(job["actions"][0]["deploy"]["images"]["kernel"]["image_arg"])
            found["lava"] = words[words.index("-append") + 1].split()
        return found

    def test_each_argument_once(self) -> None:
        for guest in all_guests():
            for build in guest.builds:
                for way, arguments in self.ways(guest, build).items():
                    with self.subTest(guest=guest.name, build=build.name, way=way):
                        self.assertEqual(sorted(set(keys(arguments))), sorted(keys(arguments)), arguments)
                        self.assertIn(f"console={guest.channels.console}", arguments)
                        self.assertLessEqual(set(build.cmdline) | set(guest.boot.cmdline), set(arguments))

    def test_one_command_line_for_every_way(self) -> None:
        """The boot kinds add their own arguments alone (user-mode Linux's
        files and channels, before the kernel's); the kernel's are the
        guest's, panic=-1 and init's report device but where a LAVA job's
        ramdisk, which has no init of the check's, boots."""
        for guest in all_guests():
            for build in guest.builds:
                for way, arguments in self.ways(guest, build).items():
                    with self.subTest(guest=guest.name, build=build.name, way=way):
                        cmdline = guest.cmdline(build, reported=way != "lava")
                        self.assertEqual(arguments[len(arguments) - len(cmdline):], cmdline)
                        own = arguments[:len(arguments) - len(cmdline)]
                        self.assertEqual(keys(own), [] if way != "uml" else
                                         ["initrd", "uml_dir", "umid", "con", "ssl", "con0", "ssl1"])
                        self.assertEqual("panic=-1" in arguments, way != "lava")
                        self.assertEqual(f"tsc_results={guest.channels.report_device}" in arguments, way != "lava")


class DefaultBuild(unittest.TestCase):
    def test_one_guest_declares_the_default_build(self) -> None:
        """One declaration says which build runs unless told, and every
        default of the tools reads it there."""
        self.assertEqual([g.name for g in all_guests() if g.default], ["x86_64"])
        self.assertIs(default_build(), x86_64.AMD64)
        self.assertEqual(runtime_cells.Runtime("r", ("r",), "r").builds, ("amd64",))
