"""What kernel-matrix installs before any cell (kernel/matrix/run.py): what the
cells its filters keep need, and nothing else, as each layer declares it
(the builds' make/programs.py, the boots' guests), in one install made
only once its own inputs were found fit."""
from __future__ import annotations

import subprocess
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kernel.boot import initramfs, qemu
from kernel.cli import kernel_matrix
from kernel.debian import archive
from kernel.guests import all_builds, all_guests
from kernel.judge import check, kernels
from kernel.make import programs, tree
from kernel.matrix import run as matrix
from kernel.process import packages as installs


def packages(*argv: str) -> set[str]:
    return {item.split("=", 1)[1] for item in matrix.what_the_cells_need(matrix.Selection(kernel_matrix.parse_args(list(argv))))}


class Installs(unittest.TestCase):
    def test_only_what_the_kept_cells_need(self) -> None:
        base = {"cmake", "make", "g++", "libc6-dev"}
        self.assertEqual(packages("--guest", "x86_64", "--release", "bookworm", "--build", "amd64"), base | {"qemu-system-x86"})
        one_guest = packages("--guest", "arm64", "--release", "bookworm")
        self.assertIn("qemu-system-arm", one_guest)
        self.assertNotIn("qemu-system-x86", one_guest)
        self.assertNotIn("runsc", one_guest)  # the runtimes' rows are the host's
        everything = packages()
        self.assertLess(one_guest, everything)
        self.assertLessEqual(packages("--release", "host"), everything)


class OneInstall(unittest.TestCase):
    def test_a_layers_declaration_reaches_the_install(self) -> None:
        """What the builds declare is what the matrix installs for them: not
        a list of its own beside theirs."""
        declared = programs.needs
        with mock.patch.object(programs, "needs", lambda build: (*declared(build), f"cc-of-{build.name}=cc-of-{build.name}")):
            got = packages("--guest", "x86_64", "--release", "bookworm", "--build", "amd64")
        self.assertIn("cc-of-amd64", got)

    def test_nothing_installed_before_a_refused_input(self) -> None:
        """A --cache that is a file is refused before any install, and the
        run's inputs are read before its one install."""
        scratch = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (scratch / "file").write_text("")
        calls: list[tuple[str, ...]] = []
        with mock.patch.object(installs, "need", lambda *items: calls.append(items)):
            with self.assertRaises(matrix.Unavailable) as refused:
                matrix.run(kernel_matrix.parse_args(["--cache", str(scratch / "file")]), scratch)
        self.assertIn("is not a directory", str(refused.exception))
        self.assertEqual(calls, [])

    def test_no_archive_no_cells_installs(self) -> None:
        """A machine whose apt sources name no Debian archive gets only
        what reading them takes: the cells' needs wait for an archive."""
        scratch = Path(self.enterContext(tempfile.TemporaryDirectory()))
        calls: list[tuple[str, ...]] = []
        with mock.patch.dict("os.environ", {"TSC_APT_ETC": str(scratch)}), \
                mock.patch.object(installs, "need", lambda *items: calls.append(items)):
            with self.assertRaises(matrix.Unavailable) as refused:
                matrix.run(kernel_matrix.parse_args(["--cache", str(scratch / "cache")]), scratch)
        self.assertIn("found no Debian archive", str(refused.exception))
        self.assertEqual(calls, [archive.NEEDS])


class Sentinel(Exception):
    """The check's first piece of work, reached."""


class CheckKernelInstalls(unittest.TestCase):
    """check-kernel installs everything a check needs in one apt call before
    any work, for each way of naming a kernel: an image, a package's .deb,
    a package's name and a tree."""

    def setUp(self) -> None:
        self.scratch = Path(self.enterContext(tempfile.TemporaryDirectory()))
        self.installs: list[list[str]] = []
        self.installed: set[str] = set()
        installed = self.installed

        def apt_get(step: list[str]) -> tuple[int, str]:
            if step[0] == "install":
                packages_named = [word for word in step[1:] if not word.startswith("-")]
                self.installs.append(packages_named)
                installed.update(packages_named)
            return 0, ""

        missing = lambda items: sorted({item.split("=", 1)[1] for item in items} - installed)  # noqa: E731
        self.enterContext(mock.patch.object(installs, "_missing", missing))
        self.enterContext(mock.patch.object(installs, "_apt_get", apt_get))
        self.enterContext(mock.patch.object(installs, "INSTALLER_LOCK", self.scratch / "lock"))
        self.enterContext(mock.patch.object(installs.os, "geteuid", lambda: 0))
        self.enterContext(mock.patch.object(installs, "say", lambda text: None))

    def arm64_image(self) -> Path:
        head = bytearray(4096)
        head[56:60] = b"ARM\x64"
        (self.scratch / "Image").write_bytes(bytes(head))
        return self.scratch / "Image"

    def arm64_deb(self) -> Path:
        package = self.scratch / "package"
        (package / "DEBIAN").mkdir(parents=True)
        (package / "DEBIAN" / "control").write_text(
            "Package: linux-image-test\nVersion: 1\nArchitecture: arm64\nMaintainer: t <t@t>\nDescription: t\n")
        done = subprocess.run(["dpkg-deb", "--build", str(package), str(self.scratch / "k.deb")], capture_output=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return self.scratch / "k.deb"

    def arm64_tree(self) -> Path:
        tree_dir = self.scratch / "linux"
        (tree_dir / "scripts" / "kconfig").mkdir(parents=True)
        (tree_dir / "Makefile").write_text("")
        (tree_dir / "scripts" / "kconfig" / "merge_config.sh").write_text("")
        return tree_dir

    def test_one_install_holds_the_whole_check(self) -> None:
        guest = next(g for g in all_guests() if g.name == "arm64")
        builds = (all_builds()["arm64"], all_builds()["armhf"])
        from_builds = {*guest.boot.needs(), *(item for b in builds for item in programs.needs(b)),
                       *programs.needs(guest.init_build)}
        modules = self.scratch / "modules"
        (modules / "lib" / "modules").mkdir(parents=True)
        rows = (
            # how the kernel is named, the request, where its work starts, what else the install holds
            ("an image", lambda: check.CheckKernelRequest(str(self.arm64_image()), ("arm64", "armhf"), modules=modules),
             (qemu.Qemu, "prepare"), initramfs.NEEDS),
            ("a package's .deb", lambda: check.CheckKernelRequest(str(self.arm64_deb()), ("arm64", "armhf")),
             (kernels, "unpack_too_large"), ("dpkg-deb=dpkg",)),
            ("a package's name", lambda: check.CheckKernelRequest("linux-image-6.1.0-61-cloud-arm64", ("arm64", "armhf"),
                                                                  release="bookworm"),
             (check.archive, "machine_archive"), archive.NEEDS),
            ("a tree", lambda: check.CheckKernelRequest(None, ("arm64", "armhf"), tree=str(self.arm64_tree())),
             (tree, "build_directory"), tree.needs(guest)),
        )
        for name, request, work, own in rows:
            with self.subTest(name):
                self.installs.clear()
                self.installed.clear()
                with mock.patch.object(*work, mock.Mock(side_effect=Sentinel)):
                    checked = check.check_kernel(request(), mock.Mock(download=None), self.scratch)
                self.assertIsInstance(checked.error, Sentinel, f"the check ended before its work: {checked.error}")
                self.assertEqual(len(self.installs), 1, self.installs)
                self.assertLessEqual({item.split("=", 1)[1] for item in (*from_builds, *own)}, set(self.installs[0]))

    def test_a_zboot_image_to_unpack(self) -> None:
        """A guest booted without firmware is handed a zstd EFI zboot image
        (Debian's loong64 kernels) unpacked: zstd comes in the one
        install, not in a second one as the boot begins."""
        head = bytearray(4096)
        head[0:2], head[4:8], head[24:28], head[0x3C] = b"MZ", b"zimg", b"zstd", 0x40
        head[0x40:0x46] = b"PE\0\0\x64\x62"  # IMAGE_FILE_MACHINE_LOONGARCH64
        image = self.scratch / "vmlinuz"
        image.write_bytes(bytes(head))
        with mock.patch.object(qemu.Qemu, "prepare", mock.Mock(side_effect=Sentinel)):
            checked = check.check_kernel(check.CheckKernelRequest(str(image), ("loong64",)), mock.Mock(download=None),
                                         self.scratch)
        self.assertIsInstance(checked.error, Sentinel, f"the check ended before its work: {checked.error}")
        self.assertEqual(len(self.installs), 1, self.installs)
        self.assertIn("zstd", self.installs[0])

    def test_the_architecture_chooses_the_guest(self) -> None:
        """Without a build named, a package name's or a .deb's architecture
        names the guest whose boot is installed."""
        rows = (
            ("a package's name of a flavour", check.CheckKernelRequest("linux-image-6.1.0-61-cloud-arm64", release="bookworm"),
             (check.archive, "machine_archive")),
            ("a package's .deb", check.CheckKernelRequest(str(self.arm64_deb())), (kernels, "unpack_too_large")),
        )
        for name, request, work in rows:
            with self.subTest(name):
                self.installs.clear()
                self.installed.clear()
                with mock.patch.object(*work, mock.Mock(side_effect=Sentinel)):
                    check.check_kernel(request, mock.Mock(download=None), self.scratch)
                self.assertEqual(len(self.installs), 1, self.installs)
                self.assertIn("qemu-system-arm", self.installs[0])
                self.assertNotIn("qemu-system-x86", self.installs[0])

    def test_nothing_installed_for_a_refused_kernel(self) -> None:
        (self.scratch / "empty").write_text("")
        rows = (
            ("no such file", check.CheckKernelRequest(str(self.scratch / "none"))),
            ("--release with a file", check.CheckKernelRequest(str(self.arm64_image()), release="bookworm")),
            ("no tree", check.CheckKernelRequest(None, ("arm64",), tree=str(self.scratch / "none"))),
            ("a tree's build of no single guest", check.CheckKernelRequest(None, ("arm64", "amd64"),
                                                                           tree=str(self.arm64_tree()))),
            ("an image of no kind", check.CheckKernelRequest(str(self.scratch / "empty"))),
        )
        for name, request in rows:
            with self.subTest(name):
                self.installs.clear()
                self.installed.clear()
                checked = check.check_kernel(request, mock.Mock(download=None), self.scratch)
                self.assertIsNotNone(checked.error)
                self.assertEqual(self.installs, [])
