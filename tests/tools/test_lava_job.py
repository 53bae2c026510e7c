"""The LAVA job that tools/kernel/lava/jobs.py writes for each guest that LAVA's
QEMU device type runs: valid under LAVA's own schema (Debian's
lava-common) in its strict mode as well as in the server's default, and
the program handed to the test definition through the job's environment,
which the dispatcher exports to the test shell."""
from __future__ import annotations

import os
import unittest
from pathlib import Path

from kernel.judge import cases
from kernel.lava import definition, jobs as lava

from .lava_schema import need_lava_schema
from kernel.guests import all_guests

def setUpModule() -> None:
    need_lava_schema()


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

    def test_each_action_keeps_its_own_time_out(self) -> None:
        """A hung check ends the test action within its own few minutes,
        not the job's default for an action; the schema takes a job
        without it, so only this test sees it go."""
        for name, job in written_jobs():
            with self.subTest(guest=name):
                timeouts = {kind: body.get("timeout") for action in job["actions"] for kind, body in action.items()}
                self.assertEqual(timeouts, {"deploy": {"minutes": 10}, "boot": {"minutes": 5}, "test": {"minutes": 3}})
                self.assertLess(timeouts["test"]["minutes"], job["timeouts"]["action"]["minutes"])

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


# A stand-in for the program, printing what each case of the table wants
# (FAKE=good), a lost trace link (FAKE=lost), or ending as an exec that
# failed (FAKE=127).
FAKE_PROGRAM = """#!/usr/bin/python3
import os, sys
mode = os.environ["FAKE"]
if mode == "127":
    sys.exit(127)
if len(sys.argv) == 1:
    print(f"execing {sys.argv[0]} 42", flush=True)
    print("after exec, pid is 42", flush=True)
    if mode == "lost":
        print("Ptrace after exec: No such process", file=sys.stderr)
        sys.exit(1)
    sys.exit(0)
if len(sys.argv) == 3:
    print("whats with the 3 arguments")
    sys.exit(1)
print("after exec, pid is 1", flush=True)
print("Ptrace after exec: No such process", file=sys.stderr)
sys.exit(1)
"""


class DefinitionFromTheTable(unittest.TestCase):
    """The test definition is written from the table of cases, and its
    shell judges a program's runs as the table does."""

    def test_the_file_is_the_tables(self) -> None:
        self.assertEqual(lava.DEFINITION.read_text(), definition.text(),
                         "lava/trace-survival-check.yaml is not what the table makes: write definition.text() into it")

    def test_each_plain_case_is_a_step(self) -> None:
        import yaml

        steps = yaml.safe_load(definition.text())["run"]["steps"]
        judged = [line.split()[1] for step in steps for line in step.splitlines() if line.startswith("tsc_judge ")]
        self.assertEqual(judged, [case.name for case in cases.CASES if not case.setup])

    def test_the_shell_judges_as_the_table(self) -> None:
        import tempfile
        import subprocess
        import yaml

        steps = yaml.safe_load(definition.text())["run"]["steps"]
        names = [case.name for case in cases.CASES if not case.setup]
        rows = (("good", ["pass"] * len(names)), ("lost", ["fail"] + ["pass"] * (len(names) - 1)),
                ("127", ["unknown"] * len(names)))
        with tempfile.TemporaryDirectory() as scratch:
            here = Path(scratch)
            (here / "program").write_text(FAKE_PROGRAM)
            (here / "lava-test-case").write_text("#!/bin/sh\necho \"$1 $3\" >>\"$RESULTS\"\n")
            for tool in ("program", "lava-test-case"):
                (here / tool).chmod(0o755)
            for mode, wanted in rows:
                with self.subTest(mode):
                    results = here / f"results-{mode}"
                    env = dict(os.environ, FAKE=mode, PROGRAM=str(here / "program"), RESULTS=str(results),
                               PATH=f"{here}:{os.environ['PATH']}")
                    ran = subprocess.run(["sh", "-e", "-c", "\n".join(steps)], env=env, capture_output=True, text=True)
                    self.assertEqual(ran.returncode, 0, ran.stderr)
                    self.assertEqual(results.read_text().split("\n")[:-1], [f"{n} {w}" for n, w in zip(names, wanted)])
                    if mode == "lost":
                        self.assertIn("normal: got stderr: Ptrace after exec: No such process", ran.stdout)


if __name__ == "__main__":
    unittest.main()
