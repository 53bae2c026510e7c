"""lava-local --write-jobs on a kernel directory of the cache
(kernel/lava/jobs.py): the release is the one the cache recorded when it
fetched the kernel, not the directory name's first word, and modules the
cache left out are fetched through the archive (mocked here)."""
from __future__ import annotations

import json
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from kernel.debian import archive
from kernel.debian.cache import Kernel
from kernel.guests import all_builds
from kernel.lava import jobs
from kernel.process.errors import NoVerdict


def kernel_dir(root: Path, manifest: dict | None, modules: bool) -> Path:
    """A kernel directory as the cache names it, its vmlinuz an x86-64 boot
    header, with or without modules and a manifest."""
    kernel = root / "linux-image-6.1.0-61-cloud-amd64_6.1.197-1_amd64"
    kernel.mkdir()
    header = bytearray(0x400)
    header[0x202:0x206] = b"HdrS"
    header[0x206:0x208] = (0x20F).to_bytes(2, "little")
    header[0x236:0x238] = (1).to_bytes(2, "little")
    (kernel / "vmlinuz").write_bytes(bytes(header))
    (kernel / "package").write_text("linux-image-6.1.0-61-cloud-amd64 6.1.197-1\n")
    if modules:
        (kernel / "modules").mkdir()
    if manifest is not None:
        (kernel / "manifest.json").write_text(json.dumps(manifest))
    return kernel


RECORD = {"package": "linux-image-6.1.0-61-cloud-amd64", "version": "6.1.197-1", "arch": "amd64",
          "release": "6.1.0-61-cloud-amd64", "modules": True}


class KernelDirectories(unittest.TestCase):
    build = all_builds()["amd64"]

    def setUp(self) -> None:
        self.root = Path(tempfile.mkdtemp())
        self.addCleanup(shutil.rmtree, self.root)

    def test_the_release_the_cache_recorded(self) -> None:
        kernel = kernel_dir(self.root, dict(RECORD, debian_release="bookworm"), modules=True)
        with mock.patch.object(archive, "refetched") as refetched:
            cell = jobs.cell_from_kernel_dir(kernel, self.build, None)
        refetched.assert_not_called()
        self.assertEqual((cell.release, cell.name), ("bookworm", "bookworm-6.1.0-61-cloud-amd64-amd64"))
        self.assertIn("(bookworm)", jobs.job_definition(cell, "x86_64", "k", "r").splitlines()[2])

    def test_modules_left_out_are_fetched(self) -> None:
        """check-kernel fetched the kernel without its modules: they are
        fetched by the record's package, version and architecture, and the
        release is the one they were found in."""
        kernel = kernel_dir(self.root, dict(RECORD, modules=False), modules=False)
        fetched = Kernel(kernel, "linux-image-6.1.0-61-cloud-amd64", "6.1.197-1", "amd64", "6.1.0-61-cloud-amd64")
        with mock.patch.object(archive, "refetched", return_value=(fetched, "bookworm")) as refetched, \
                mock.patch.object(jobs, "need"), mock.patch.object(jobs, "say") as said:
            cell = jobs.cell_from_kernel_dir(kernel, self.build, None)
        refetched.assert_called_once_with(RECORD["package"], RECORD["version"], "amd64", None)
        self.assertEqual(cell.release, "bookworm")
        said.assert_called_once_with(f"{kernel.name}: fetching its modules, which the job's ramdisk holds")

    def test_a_directory_made_by_hand(self) -> None:
        """No manifest: the name's first word, as before; no modules
        either: not the cache's layout, and nothing is fetched."""
        kernel = kernel_dir(self.root, None, modules=True)
        self.assertEqual(jobs.cell_from_kernel_dir(kernel, self.build, None).release, "linux")
        (kernel / "modules").rmdir()
        with mock.patch.object(archive, "refetched") as refetched:
            with self.assertRaisesRegex(NoVerdict, "has no modules: not a kernel directory of the cache's layout"):
                jobs.cell_from_kernel_dir(kernel, self.build, None)
        refetched.assert_not_called()


class Progress(unittest.TestCase):
    def test_each_job_told_as_it_is_written(self) -> None:
        """kernel-matrix --lava-jobs says each job as it is written (a
        ramdisk takes seconds; 98 of them took minutes of silence)."""
        from kernel.guests import all_guests
        from kernel.matrix import reporting
        from kernel.matrix.cell import Cell

        guest = next(g for g in all_guests() if g.name == "x86_64")
        cells = [Cell("bookworm", f"6.1.0-{n}", guest.builds[0], guest) for n in range(2)]
        for cell in cells:
            setattr(cell, "kernel", Path("vmlinuz"))  # a kernel is all it needs
        versions = iter(f"linux-image-6.1.0-{n} 1" for n in range(2))
        with tempfile.TemporaryDirectory() as directory, \
                mock.patch.object(jobs, "busybox", return_value=b""), mock.patch.object(jobs, "write_ramdisk"), \
                mock.patch.object(jobs, "program_of"), mock.patch.object(jobs, "missing_compat", return_value=""), \
                mock.patch.object(jobs.LavaCell, "of", side_effect=lambda c: jobs.LavaCell(
                    c.guest, c.build, Path("vmlinuz"), Path("modules"), c.release, next(versions))):
            sink = mock.Mock()
            lines = reporting.write_lava_jobs(cells, Path(directory), sink)
        names = [f"bookworm-6.1.0-{n}-amd64.yaml" for n in range(2)]
        self.assertEqual([c.args[0] for c in sink.note.call_args_list],
                         [f"--lava-jobs: {n} of 2: {name}" for n, name in enumerate(names, 1)])
        self.assertEqual(lines[0], f"2 LAVA jobs written to {directory}")


if __name__ == "__main__":
    unittest.main()
