"""Hostile inputs to the tools' own code, a table of rows each: output
files that are links, pipes, devices or on a file system that takes no
file (written whole through a new file and a rename, or refused first,
naming the path); a kernel tree whose module is a link out of it; LAVA
jobs whose context would put words on root's command lines, or nest
deeper than a parser's stack; caches whose files are damaged, of the
wrong kind, or another user's."""
from __future__ import annotations

import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from contextlib import redirect_stderr
from pathlib import Path
from unittest import mock

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from kernel.boot import initramfs  # noqa: E402
from kernel.debian import apt_state, sources  # noqa: E402
from kernel.debian.base import ArchiveError  # noqa: E402
from kernel.debian.cache import Cache, default_cache  # noqa: E402
from kernel.judge import kernels  # noqa: E402
from kernel.matrix import history  # noqa: E402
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

    def test_private_when_its_source_is(self) -> None:
        secret = self.dir / "vmlinuz"
        secret.write_bytes(b"image")
        secret.chmod(0o600)
        old = os.umask(0o022)
        try:
            files.write_output("--write-jobs", self.dir / "a.vmlinuz", b"image", files.output_mode(secret))
            secret.chmod(0o644)
            files.write_output("--write-jobs", self.dir / "b.vmlinuz", b"image", files.output_mode(secret))
        finally:
            os.umask(old)
        self.assertEqual([stat.S_IMODE((self.dir / n).stat().st_mode) for n in ("a.vmlinuz", "b.vmlinuz")], [0o600, 0o644])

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


def package(directory: Path, files: dict[str, int], installed_kib: int) -> Path:
    """A .deb holding FILES (path: bytes of zeros), its control file
    declaring INSTALLED_KIB."""
    root = directory / "root"
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        f"Package: linux-image-test\nVersion: 1\nArchitecture: amd64\nMaintainer: t <t@t>\n"
        f"Installed-Size: {installed_kib}\nDescription: a test\n")
    for name, size in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        with open(root / name, "wb") as out:
            out.truncate(size)
    deb = directory / "test.deb"
    subprocess.run(["dpkg-deb", "-Znone", "--root-owner-group", "--build", str(root), str(deb)], check=True, capture_output=True)
    shutil.rmtree(root)
    return deb


@unittest.skipUnless(shutil.which("dpkg-deb"), "no dpkg-deb")
class BoundedUnpack(Scratch):
    """A .deb whose files would write more than it declares, or whose
    image is larger than any kernel's, is refused before it is unpacked."""

    def test_rows(self) -> None:
        image = "boot/vmlinuz-6.1.0-test"
        for name, files_in, kib, said in (
            ("more than its Installed-Size", {image: 1 << 20, "lib/modules/6.1.0-test/a.ko": 20 << 20}, 1,
             "holds 22020096 bytes of files, more than its Installed-Size of 1 KiB declares: not unpacked"),
            ("an image larger than any kernel's", {image: 3 << 20}, 4 << 20,
             f"holds {image} of {3 << 20} bytes, larger than any kernel image ({2 << 20} at most): not unpacked"),
        ):
            with self.subTest(row=name), mock.patch.object(kernels, "MOST_IMAGE_BYTES", 2 << 20), \
                    mock.patch.object(kernels, "UNPACK_SLACK", 1 << 20):
                for old in self.dir.iterdir():
                    shutil.rmtree(old) if old.is_dir() else old.unlink()
                deb = package(self.dir, files_in, kib)
                work = self.dir / "work"
                work.mkdir()
                with self.assertRaises(NoVerdict) as refused:
                    kernels.unpacked_deb(deb, work)
                self.assertEqual(str(refused.exception), f"{deb} {said}")
                self.assertEqual(list(work.iterdir()), [])


DEEP = "[" * 200000


class Caches(Scratch):
    """A cache whose files are of the wrong kind or damaged is put right
    by the next run, once; one that is not this user's alone, or whose
    path apt cannot take, is refused with the reason."""

    def cache(self, name: str = "kernels") -> Cache:
        cache = Cache(self.dir / name)
        self.addCleanup(cache.unlock)
        return cache

    def test_files_of_the_wrong_kind_are_made_again(self) -> None:
        root = self.dir / "kernels"
        outside = self.dir / "outside"
        outside.mkdir()
        for name, make in (
            (".lock as a directory", lambda: (root / ".lock").mkdir()),
            (".partial as a file", lambda: (root / ".partial").write_text("")),
            (".partial as a link", lambda: (root / ".partial").symlink_to(outside)),
            ("apt as a file", lambda: (root / "apt").write_text("")),
        ):
            with self.subTest(row=name):
                shutil.rmtree(root, ignore_errors=True)
                root.mkdir(mode=0o755)
                make()
                said = io.StringIO()
                with redirect_stderr(said):
                    cache = self.cache()
                    self.assertTrue(cache.lock())
                    cache.unlock()
                self.assertEqual(len(said.getvalue().splitlines()), 1, said.getvalue())
                self.assertTrue((root / ".lock").is_file() and (root / ".partial").is_dir())
                self.assertFalse((root / ".partial").is_symlink())
                self.assertFalse((root / "apt").exists() and not (root / "apt").is_dir())
                said = io.StringIO()
                with redirect_stderr(said):  # put right once: said once
                    self.assertTrue(self.cache().lock())
                self.assertEqual(said.getvalue(), "")
        self.assertEqual(list(outside.iterdir()), [])

    def test_deep_json_is_fetched_again(self) -> None:
        cache = self.cache()
        kernel = cache.kernel_dir("linux-image-test", "1", "amd64")
        kernel.mkdir(parents=True)
        (kernel / "manifest.json").write_text(DEEP)
        self.assertIsNone(cache.cached_kernel("linux-image-test", "1", "amd64", "0" * 64))
        source = sources.Source("http://127.0.0.1:9/debian", ("bookworm",), ("main",))
        state = apt_state.AptState(self.dir / "apt", sources.Archives(source, None), "bookworm", "amd64")
        state.path.mkdir()
        (state.path / apt_state.REFRESHED).write_text(DEEP)
        self.assertIsNone(state.recorded(3600))

    def test_refused(self) -> None:
        writable = self.dir / "writable"
        writable.mkdir()
        writable.chmod(0o777)
        rows = [
            ("a newline in its path", self.dir / "sp ace,co\nma", "has a control character in its path"),
            ("writable by other users", writable, f"can be written by other users ({writable} is mode 777)"),
        ]
        if os.geteuid() == 0:
            other = self.dir / "nobodys"
            other.mkdir()
            os.chown(other, 65534, 65534)
            rows.append(("another user's, for root", other, "belongs to nobody (uid 65534): root uses no other user's cache"))
        for name, root, said in rows:
            with self.subTest(row=name), self.assertRaisesRegex(ArchiveError, re.escape(said)):
                Cache(root).lock()
        self.assertFalse((self.dir / "sp ace,co\nma").exists())

    def test_a_relative_path_is_made_absolute(self) -> None:
        here = os.getcwd()
        os.chdir(self.dir)
        self.addCleanup(os.chdir, here)
        self.assertEqual(Cache(Path("relcache")).apt, self.dir.resolve() / "relcache" / "apt")

    def test_no_home(self) -> None:
        with mock.patch.dict(os.environ, {}, clear=True), self.assertRaisesRegex(ArchiveError, "^no cache directory: neither XDG_CACHE_HOME nor HOME is set"):
            default_cache()


class DamagedHistory(Scratch):
    def test_kept_aside_and_begun_again(self) -> None:
        path = self.dir / history.FILE
        kept = history.History(path)
        kept.record("", [history.Recorded("bookworm", "x86_64", "cloud-amd64", "amd64", "6.1", "6.1-1", "pass")])
        kept.close()
        data = bytearray(path.read_bytes())
        for name, damaged in (("truncated", bytes(data[:len(data) // 2 + 100])),
                              ("flipped", bytes(data[:4096] + bytes(b ^ 0xFF for b in data[4096:8192]) + data[8192:])),
                              ("not a database", b"\xff" * 8192)):
            with self.subTest(damage=name):
                for old in self.dir.iterdir():
                    old.unlink()
                path.write_bytes(damaged)
                opened = history.History(path)
                self.assertIsNotNone(opened.put_aside)
                assert opened.put_aside is not None
                self.assertRegex(opened.put_aside.name, r"^history\.damaged-[0-9-]+\.sqlite3$")
                self.assertEqual(opened.put_aside.read_bytes(), damaged)
                opened.record("", [])
                opened.close()
                again = history.History(path)  # said once: the new one holds
                self.assertIsNone(again.put_aside)
                again.close()


if __name__ == "__main__":
    unittest.main()
