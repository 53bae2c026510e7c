"""The LAVA job that tools/kernel/lava/jobs.py writes for each guest that LAVA's
QEMU device type runs: valid under LAVA's own schema (Debian's
lava-common) in its strict mode as well as in the server's default, and
the program handed to the test definition through the job's environment,
which the dispatcher exports to the test shell."""
from __future__ import annotations

import os
import unittest
from pathlib import Path

from kernel.lava import jobs as lava
from kernel.process import packages
from kernel.process.errors import NoVerdict
from kernel.guests import all_guests

SCHEMA = "/usr/lib/python3/dist-packages/lava_common/schemas/__init__.py=lava-common"


def setUpModule() -> None:
    try:
        packages.need(SCHEMA, "/usr/lib/python3/dist-packages/yaml/__init__.py=python3-yaml")
    except NoVerdict as error:
        if os.environ.get("CI") == "true":
            raise AssertionError(f"no LAVA schema under CI: {error}") from None
        raise unittest.SkipTest(f"no LAVA schema: {error}") from None


def written_jobs() -> list[tuple[str, dict]]:
    import yaml

    found = []
    for guest in all_guests():
        arch = lava.lava_arch(guest)
        if arch is None:
            continue
        cell = lava.LavaCell(guest, guest.builds[0], Path("/kernels/vmlinuz"), Path("/kernels/modules"), "bookworm",
                             f"linux-image-{guest.name} 1")
        text = lava.job_definition(cell, arch, "file:///kernels/vmlinuz", "file:///jobs/ramdisk.cpio.gz")
        found.append((guest.name, yaml.safe_load(text)))
    return found


class StrictSchema(unittest.TestCase):
    def test_every_guests_job_is_valid_strict_and_not(self) -> None:
        from lava_common.schemas import validate

        jobs = written_jobs()
        self.assertGreater(len(jobs), 3)
        for name, job in jobs:
            for strict in (True, False):
                with self.subTest(guest=name, strict=strict):
                    validate(job, strict=strict, extra_context_variables=[])

    def test_the_program_is_in_the_environment(self) -> None:
        for name, job in written_jobs():
            with self.subTest(guest=name):
                self.assertEqual(job["environment"], {"PROGRAM": "trace-survival-check"})
                entry = job["actions"][2]["test"]["definitions"][0]
                self.assertEqual(sorted(entry), ["from", "name", "path", "repository"])
                self.assertNotIn("params", entry["repository"])
                self.assertNotIn("parameters", entry["repository"])

    def test_the_old_parameters_are_refused_strict(self) -> None:
        """What the jobs had before: accepted by the server's default,
        refused by the strict schema, so this test would see it come back."""
        from lava_common.schemas import validate
        from voluptuous import Invalid

        _, job = written_jobs()[0]
        job["actions"][2]["test"]["definitions"][0]["parameters"] = job.pop("environment")
        validate(job, strict=False, extra_context_variables=[])
        with self.assertRaisesRegex(Invalid, r"\['definitions'\]\[0\]\['from'\]"):
            validate(job, strict=True, extra_context_variables=[])


if __name__ == "__main__":
    unittest.main()
