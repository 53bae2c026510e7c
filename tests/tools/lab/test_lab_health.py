"""The lab's health checks, in process: the health-check job made from the
job lava-local writes (valid under LAVA's schema, named as the device
type's check), where it is written and of which kernel, and each device's
verdict from its check (kernel/lab/lab_health.py)."""
from __future__ import annotations

import os
import tempfile
import unittest
import unittest.mock
from pathlib import Path

from kernel.cli import lava_lab
from kernel.guests import all_guests
from kernel.lab import lab_health
from kernel.lava import jobs as lava
from kernel.lab.lab_health import Checked, device_verdict
from kernel.process.errors import NoVerdict

from ..lava_schema import need_lava_schema

def setUpModule() -> None:
    need_lava_schema()


def a_job(guest_name: str = "x86_64") -> str:
    guest = next(g for g in all_guests() if g.name == guest_name)
    cell = lava.LavaCell(guest, guest.builds[0], Path("/boot/vmlinuz-6.1.0-1-amd64"), Path("/k/modules"), "bookworm",
                         "linux-image-6.1.0-1-amd64 (this machine's)")
    return lava.job_definition(cell, str(lava.lava_arch(guest)), "file:///boot/vmlinuz-6.1.0-1-amd64",
                               "file:///var/lib/lava-lab/health/jobs/r.cpio.gz")


class HealthCheckJob(unittest.TestCase):
    def test_every_guests_job_made_a_check(self) -> None:
        """The check is the job itself, of every guest LAVA's QEMU type
        runs, but for its name; LAVA's schema takes it, strict or not."""
        import yaml
        from lava_common.schemas import validate

        guests = [g.name for g in all_guests() if lava.lava_arch(g)]
        self.assertGreater(len(guests), 3)
        for name in guests:
            with self.subTest(name):
                job = yaml.safe_load(a_job(name))
                check = yaml.safe_load(lab_health.health_check(a_job(name)))
                self.assertEqual(check.pop("job_name"), f"health check of qemu: {job.pop('job_name')}")
                self.assertEqual(check, job)
                for strict in (True, False):
                    validate(yaml.safe_load(lab_health.health_check(a_job(name))), strict=strict,
                             extra_context_variables=[])

    def test_refused(self) -> None:
        for what, text, reason in (
                ("no YAML", "job_name: [\n", "the health-check job is no YAML: "),
                ("a list", "- device_type: qemu\n", "not a job of LAVA's qemu device type"),
                ("another device type", a_job().replace("device_type: qemu", "device_type: bbb"),
                 "not a job of LAVA's qemu device type")):
            with self.subTest(what), self.assertRaisesRegex(NoVerdict, reason):
                lab_health.health_check(text)


class Written(unittest.TestCase):
    """write_health_check on a /boot of this test's own: the check written
    where lava-server reads qemu's, of the running kernel when /boot has
    it, written again only when it changes."""

    def setUp(self) -> None:
        self.scratch = Path(tempfile.mkdtemp(prefix="lab-health."))
        self.addCleanup(__import__("shutil").rmtree, self.scratch)
        self.boot = self.scratch / "boot"
        self.boot.mkdir()
        self.cells: list = []
        self.url_bases: list = []
        for name, value in (("HEALTH", self.scratch / "health"), ("HEALTH_CHECKS", self.scratch / "health-checks"),
                            ("BOOT", self.boot), ("MODULES", self.scratch / "lib-modules")):
            patcher = unittest.mock.patch.object(lab_health, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)

    def fake_write(self, cells: list, directory: Path, url_base: str | None = None, option: str = "") -> lava.Jobs:
        """write_jobs, without a build or a ramdisk: the job text only."""
        self.url_bases.append(url_base)
        written = lava.Jobs()
        self.cells.extend(cells)
        if cells and cells[0] != "skipped":
            directory.mkdir(parents=True, exist_ok=True)
            (directory / "job.yaml").write_text(a_job())
            written.written.append(directory / "job.yaml")
        else:
            written.skipped.append((cells[0], "no busybox"))
        return written

    def write(self, cell: object = "cell", url_base: str | None = None) -> Path:
        def cell_of(kernel: Path, build, guest, release: str) -> object:
            self.assertEqual((kernel, guest), (lab_health.HEALTH / "kernel", None))
            self.assertEqual(build.name, lava_lab_arch())
            self.assertRegex(release, "^[a-z]+$")
            return cell

        with unittest.mock.patch("kernel.lava.jobs.cell_from_kernel_dir", cell_of), \
                unittest.mock.patch("kernel.lava.jobs.write_jobs", self.fake_write):
            return lab_health.write_health_check(url_base)

    def test_written_where_lava_reads_it(self) -> None:
        release = os.uname().release
        for name in ("vmlinuz-0.0.1-amd64", f"vmlinuz-{release}", "vmlinuz-9.9.9-amd64"):
            (self.boot / name).write_bytes(b"image")
        path = self.write()
        self.assertEqual(path, lab_health.HEALTH_CHECKS / "qemu.yaml")
        self.assertEqual(path.read_text(), lab_health.health_check(a_job()))
        kernel = lab_health.HEALTH / "kernel"
        self.assertEqual(os.readlink(kernel / "vmlinuz"), str(self.boot / f"vmlinuz-{release}"))
        self.assertEqual([p.name for p in (kernel / "modules/lib/modules").iterdir()], [release])
        self.assertEqual((kernel / "package").read_text(), f"linux-image-{release} (this machine's)\n")
        # The proxy's workers, of no user of the lab, serve it.
        self.assertEqual(lab_health.HEALTH.stat().st_mode & 0o777, 0o755)
        os.utime(path, ns=(1, 1))
        self.write(url_base="https://192.0.2.1:8000/lab-health/")
        self.assertEqual(path.stat().st_mtime_ns, 1, "written again though unchanged")
        self.assertEqual(self.url_bases, [None, "https://192.0.2.1:8000/lab-health/"])

    def test_url_base(self) -> None:
        """Every worker of a listened lab fetches the check's files from
        the lab's TLS, an IPv6 address in brackets; on loopback, none."""
        self.assertIsNone(lab_health.health_url_base(None))
        self.assertEqual(lab_health.health_url_base("192.0.2.1"), "https://192.0.2.1:8000/lab-health/")
        self.assertEqual(lab_health.health_url_base("2001:db8::1"), "https://[2001:db8::1]:8000/lab-health/")

    def test_no_kernel_or_no_job(self) -> None:
        with self.assertRaisesRegex(NoVerdict, "^no kernel in .* for the health check"):
            self.write()
        (self.boot / "vmlinuz-1.0-amd64").write_bytes(b"image")
        with self.assertRaisesRegex(NoVerdict, "^no health-check job: no busybox$"):
            self.write("skipped")
        self.assertFalse((lab_health.HEALTH_CHECKS / "qemu.yaml").exists())


def lava_lab_arch() -> str:
    import subprocess

    return subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()


class Verdicts(unittest.TestCase):
    def test_table(self) -> None:
        passed = [("normal", "pass"), ("wrong-count", "pass"), ("untraced-id", "pass")]
        for what, checked, health, why in (
                ("every case passed", Checked("d", 1, "Complete", passed), "Good", "3 cases passed"),
                ("a case failed", Checked("d", 1, "Complete", [("normal", "fail"), ("wrong-count", "pass")]),
                 "Bad", "cases failed: normal"),
                ("Incomplete: it did not boot", Checked("d", 1, "Incomplete", [], ["boot-qemu-image: qemu died"]),
                 "Bad", "health check Incomplete: boot-qemu-image: qemu died"),
                ("Canceled", Checked("d", 1, "Canceled"), "Bad", "health check Canceled: no cases"),
                ("Complete without cases", Checked("d", 1, "Complete"), "Bad", "health check Complete without cases"),
                ("a case the program gave no verdict", Checked("d", 1, "Complete", [("normal", "unknown")]),
                 "no verdict", "cases without a verdict: normal"),
                ("no end in time", Checked("d", why_not="its health check did not end within 1800 s"),
                 "no verdict", "its health check did not end within 1800 s"),
                ("no check ran", Checked("d"), "no verdict", "no health check ran")):
            with self.subTest(what):
                self.assertEqual(device_verdict(checked), (health, why))

    def test_url(self) -> None:
        self.assertEqual(lab_health.job_url("https://192.0.2.1:8000/", 7), "https://192.0.2.1:8000/scheduler/job/7")
        self.assertEqual(lab_health.job_url("http://127.0.0.1:8000", None), "no job")

    def test_usage(self) -> None:
        self.assertEqual(lava_lab.parse_args(["check-devices"]).command, "check-devices")
        for argv in (["check-devices", "x"], ["check-devices", "--wait"]):
            with self.subTest(argv), self.assertRaises(lava_lab.UsageError):
                lava_lab.parse_args(argv)


if __name__ == "__main__":
    unittest.main()
