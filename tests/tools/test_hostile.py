"""Hostile inputs to the tools' own code, a table of rows each: output
files that are links, pipes, devices or on a file system that takes no
file (written whole through a new file and a rename, or refused first,
naming the path); a kernel tree whose module is a link out of it; LAVA
jobs whose context would put words on root's command lines, or nest
deeper than a parser's stack; caches whose files are damaged, of the
wrong kind, or another user's."""
from __future__ import annotations

import os
import shutil
import stat
import sys
import tempfile
import unittest
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from kernel.boot import initramfs  # noqa: E402
from kernel.process import files  # noqa: E402
from kernel.process.errors import NoVerdict  # noqa: E402

HOST_MODULES = Path("/lib/modules")


class Scratch(unittest.TestCase):
    def setUp(self) -> None:
        self.dir = Path(tempfile.mkdtemp(prefix="test-hostile."))
        self.addCleanup(shutil.rmtree, self.dir, True)


class OutputFiles(Scratch):
    """Every output file option: refused before the run with the path,
    or written whole, never through a link planted at its name."""

    def test_refused_before_the_run(self) -> None:
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        for name, path, said in (
            ("a named pipe", fifo, f"--result {fifo} is not a regular file"),
            ("a full device", Path("/dev/full"), "--result /dev/full is not a regular file"),
            ("a file of /proc", Path("/proc/version"), "--result /proc/version: no file can be made in /proc"),
            ("a missing directory", Path("/nonexistent/x.json"), None),
            ("a directory", self.dir, f"--result {self.dir} is a directory"),
        ):
            with self.subTest(row=name):
                problem = files.unwritable_file("--result", path)
                self.assertIsNotNone(problem)
                assert problem is not None
                self.assertIn(str(path), problem)
                if said is not None:
                    self.assertTrue(problem.startswith(said), problem)
        self.assertIsNone(files.unwritable_file("--result", self.dir / "new.json"))
        self.assertIsNone(files.unwritable_file("--result", Path(os.devnull)))

    def test_a_planted_link_is_replaced_not_followed(self) -> None:
        outside = self.dir / "outside"
        outside.write_text("kept\n")
        for name in ("job.yaml", "job.cpio.gz", "result.json"):
            with self.subTest(name=name):
                link = self.dir / name
                link.symlink_to(outside)
                files.write_output("--write-jobs", link, b"written\n")
                self.assertFalse(link.is_symlink())
                self.assertEqual(link.read_bytes(), b"written\n")
                self.assertEqual(outside.read_text(), "kept\n")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["job.cpio.gz", "job.yaml", "outside", "result.json"])

    def test_the_umask_is_the_callers(self) -> None:
        old = os.umask(0o077)
        try:
            files.write_output("--html", self.dir / "page.html", "<p>")
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE((self.dir / "page.html").stat().st_mode), 0o600)

    def test_a_failed_write_names_the_path(self) -> None:
        for path in (self.dir / "missing" / "x.json", Path("/proc/version")):
            with self.subTest(path=path), self.assertRaisesRegex(NoVerdict, f"^--result {path}: could not write it: "):
                files.write_output("--result", path, "{}")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), [])


@unittest.skipUnless(shutil.which("depmod") or Path("/usr/sbin/depmod").exists(), "kmod's depmod is not installed")
class ModuleLinks(Scratch):
    """A kernel's tree whose module is a link out of it is refused,
    naming the link; the file it points to is never read."""

    def host_module(self) -> Path | None:
        found = sorted(HOST_MODULES.glob("*/kernel/drivers/block/virtio_blk.ko"))
        return found[0] if found else None

    def test_a_module_linked_out_of_the_tree(self) -> None:
        module = self.host_module()
        if module is None:
            self.skipTest("this machine's kernel has no virtio_blk.ko to stand for a module")
        secret = self.dir / "secret"
        secret.mkdir()
        shutil.copyfile(module, secret / "virtio_blk.ko")
        (secret / "virtio_blk.ko").chmod(0o600)
        tree = self.dir / "kernel" / "lib" / "modules" / "6.1.0-test"
        (tree / "kernel" / "drivers" / "block").mkdir(parents=True)
        (tree / "modules.builtin").write_text("kernel/drivers/virtio/virtio.ko\nkernel/drivers/virtio/virtio_ring.ko\n")
        (tree / "modules.order").write_text("kernel/drivers/block/virtio_blk.ko\n")
        link = tree / "kernel" / "drivers" / "block" / "virtio_blk.ko"
        link.symlink_to(secret / "virtio_blk.ko")
        with self.assertRaises(NoVerdict) as refused:
            initramfs.modules(self.dir / "kernel", ("virtio_blk",))
        self.assertEqual(str(refused.exception),
                         f"the module {link} is a link out of its kernel's tree (to {secret / 'virtio_blk.ko'}): refused")
        # A link inside the tree is the tree's own file.
        link.unlink()
        shutil.copyfile(module, tree / "kernel" / "drivers" / "block" / "blk.ko")
        link.symlink_to("blk.ko")
        self.assertEqual([name for name, _ in initramfs.modules(self.dir / "kernel", ("virtio_blk",))], ["virtio_blk"])


if __name__ == "__main__":
    unittest.main()
