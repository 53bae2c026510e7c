"""The KCIDB document (kernel/judge/kcidb.py, kernel/matrix/kcidb.py) of fixture
runs, held to KCIDB's I/O schema 5.3 as the rules read: no property null;
every origin of a-z, 0-9 and _; every id ORIGIN:REST, unique for its kind
and the same for the same thing judged again; a build names its checkout,
a test its build, an incident its issue and test; an architecture of
a-z, 0-9 and _; a test's path dotted of [a-zA-Z0-9_-]; a status of FAIL,
ERROR, MISS, PASS, DONE, SKIP; times RFC 3339 with a zone; a log excerpt of
16 KiB at most, no NUL; each case's status as the check's outcome maps it;
a runtime's known outcome an issue with its incidents; the file written
whole through a rename, a symbolic link at its place replaced."""
from __future__ import annotations

import copy
import dataclasses
import json
import os
import re
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from . import fixture
from .test_known import runtime_cell
from .test_matrix_output import cell as matrix_cell
from .test_result import PANIC, judged, passing_report, scenario
from kernel.debian.cache import Kernel
from kernel.judge import check, kcidb, result
from kernel.judge.result import CaseOutcome, Judged, Judgement
from kernel.matrix import kcidb as matrix_kcidb
from kernel.runtimes import runtime

ID = re.compile(r"[a-z0-9_]+:.+")
PATH = re.compile(r"[a-zA-Z0-9_-]+(\.[a-zA-Z0-9_-]+)*")
RFC3339 = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)")
# What each kind must have, and which of its properties name another
# object (and of which kind).
REQUIRED = {"checkouts": ("id", "origin"), "builds": ("id", "origin", "checkout_id"), "tests": ("id", "origin", "build_id"),
            "issues": ("id", "version", "origin"), "incidents": ("id", "origin", "issue_id", "issue_version")}
REFERENCES = {"builds": {"checkout_id": "checkouts"}, "tests": {"build_id": "builds"},
              "incidents": {"issue_id": "issues", "test_id": "tests", "build_id": "builds"}}

PACKAGE = Judged(package="linux-image-6.1.0-59-cloud-amd64", package_version="6.1.195-1", source="linux-signed-amd64",
                 source_version="6.1.195+1", release="bookworm", arch="amd64", image="linux-image-cloud-amd64",
                 image_sha256="ab" * 32, guest="x86_64", accel="tcg")
TREE = Judged(tree="/src/linux", config="defconfig", git_url="https://example.org/linux.git", git_commit="c0ffee" * 6 + "1234",
              patchset_sha256="de" * 32, image="/cache/build/arch/x86/boot/bzImage", image_sha256="cd" * 32, guest="x86_64", accel="kvm")
IMAGE = Judged(image="/boot/vmlinuz-6.1.0-41-amd64", image_sha256="ef" * 32, guest="x86_64", accel="tcg")


def nulls(value, where: str = "") -> list[str]:
    """Where VALUE holds a null."""
    if value is None:
        return [where]
    if isinstance(value, dict):
        return [found for key, item in value.items() for found in nulls(item, f"{where}.{key}")]
    if isinstance(value, list):
        return [found for number, item in enumerate(value) for found in nulls(item, f"{where}[{number}]")]
    return []


def broken_rules(document: dict) -> list[str]:
    """Every rule of the schema that DOCUMENT breaks, one line each."""
    broken = [f"null at {where}" for where in nulls(document)]
    if document.get("version") != {"major": 5, "minor": 3}:
        broken.append(f"version {document.get('version')}")
    ids: dict[str, set[str]] = {}
    for kind in REQUIRED:
        objects = document.get(kind)
        if not isinstance(objects, list):
            broken.append(f"no list of {kind}")
            continue
        ids[kind] = set()
        for made in objects:
            name = f"{kind} {made.get('id')}"
            broken += [f"{name}: no {field}" for field in REQUIRED[kind] if field not in made]
            if not kcidb.ORIGIN_PATTERN.fullmatch(str(made.get("origin"))):
                broken.append(f"{name}: origin {made.get('origin')}")
            if not ID.fullmatch(str(made.get("id"))) or not str(made.get("id")).startswith(f"{made.get('origin')}:"):
                broken.append(f"{name}: an id not ORIGIN:REST")
            if made.get("id") in ids[kind]:
                broken.append(f"{name}: the id twice")
            ids[kind].add(made.get("id"))
            for field in ("start_time",):
                if field in made and not RFC3339.fullmatch(made[field]):
                    broken.append(f"{name}: {field} {made[field]}")
            if "log_excerpt" in made and (len(made["log_excerpt"].encode()) > kcidb.LOG_EXCERPT_BYTES or "\0" in made["log_excerpt"]):
                broken.append(f"{name}: a log excerpt over 16 KiB or with a NUL")
            if "misc" in made and not isinstance(made["misc"], dict):
                broken.append(f"{name}: misc not an object")
            if kind == "builds" and not kcidb.ARCHITECTURE.fullmatch(made.get("architecture", "")):
                broken.append(f"{name}: architecture {made.get('architecture')}")
            if kind in ("builds", "tests") and made.get("status", PASS_OR_ABSENT) not in kcidb.STATUSES:
                broken.append(f"{name}: status {made.get('status')}")
            if kind == "tests":
                if not PATH.fullmatch(made.get("path", "")):
                    broken.append(f"{name}: path {made.get('path')}")
                if not isinstance(made.get("environment", {}).get("comment"), str):
                    broken.append(f"{name}: no environment.comment")
                if not isinstance(made.get("duration", 0.0), (int, float)):
                    broken.append(f"{name}: duration {made.get('duration')}")
            if kind == "issues" and (set(made.get("culprit", {})) != {"code", "tool", "harness"}
                                     or not all(isinstance(v, bool) for v in made["culprit"].values())):
                broken.append(f"{name}: culprit {made.get('culprit')}")
            if kind == "incidents" and not ("test_id" in made or "build_id" in made):
                broken.append(f"{name}: links no test or build")
    for kind, fields in REFERENCES.items():
        for made in document.get(kind, []):
            for field, other in fields.items():
                if field in made and made[field] not in ids.get(other, set()):
                    broken.append(f"{kind} {made['id']}: {field} {made[field]} names no object")
    return broken


PASS_OR_ABSENT = "PASS"


def with_judged(judgement: Judgement, what: Judged = PACKAGE) -> Judgement:
    judgement.judged = copy.copy(what)
    judgement.started = "2027-01-02T16:00:00Z"
    return judgement


def tests_by_case(document: dict) -> dict[str, str]:
    return {test["path"].removeprefix("trace_survival_check."): test["status"] for test in document["tests"]}


def again() -> Judgement:
    """A kernel that panicked on its first boot and passed on its second."""
    passed = with_judged(judged(passing_report()))
    passed.boots, passed.booted_again = 2, PANIC
    passed.first_boot = ["------------[ cut here ]------------", "Call Trace:", "Kernel panic - not syncing: VFS"]
    return passed


# A check of every kind: what it judged, the result, then each case's status.
CHECKS = {
    "pass": (PACKAGE, lambda: judged(passing_report()), {"normal": "PASS", "wrong-count": "PASS"}),
    "fail": (PACKAGE, lambda: scenario("fail"), {"normal": "FAIL"}),
    "a Yama case skipped without Yama": (PACKAGE, lambda: scenario("warn"),
                                         {"yama-0-root": "SKIP", "wrong-count": "FAIL", "yama-3-user": "SKIP"}),
    "a guest that reported some cases": (PACKAGE, lambda: scenario("partial"), {"normal": "PASS", "yama-3-user": "ERROR"}),
    "init could not run it": (TREE, lambda: scenario("init-error"), {"normal": "ERROR", "wrong-count": "ERROR"}),
    "a panic": (IMAGE, lambda: scenario("panic"), {"normal": "ERROR"}),
    "a time-out": (PACKAGE, lambda: scenario("timeout"), {"normal": "ERROR", "yama-3-user": "ERROR"}),
    "the guest never started": (PACKAGE, lambda: scenario("no-console"), {"normal": "MISS"}),
    "refused before any guest": (Judged(), lambda: result.Judgement(result.NO_VERDICT, "k is empty", build="amd64", cases=[
        CaseOutcome("normal", result.NOT_RUN, "k is empty")]), {"normal": "MISS"}),
    "a second boot": (PACKAGE, again, {"normal": "PASS"}),
}


class CheckKernel(unittest.TestCase):
    def document(self, name: str) -> dict:
        what, made, _ = CHECKS[name]
        return kcidb.judgement(with_judged(made(), what), "k").document()

    def test_every_kind_of_check_keeps_the_rules(self):
        for name, (_, _, statuses) in CHECKS.items():
            with self.subTest(name):
                document = self.document(name)
                self.assertEqual(broken_rules(document), [])
                self.assertEqual({case: tests_by_case(document)[case] for case in statuses}, statuses)
                self.assertEqual((len(document["checkouts"]), len(document["builds"])), (1, 1))
                self.assertEqual(json.loads(json.dumps(document)), document)

    def test_the_rules_are_held(self):
        """The rules' reader finds each rule broken (a guard of the guard)."""
        good = self.document("fail")
        rows = (
            ("a null", lambda d: d["tests"][0].update(comment=None), "null at"),
            ("an id without its origin", lambda d: d["tests"][0].update(id="normal"), "not ORIGIN:REST"),
            ("an id twice", lambda d: d["tests"].append(dict(d["tests"][0])), "the id twice"),
            ("a test of no build", lambda d: d["tests"][0].update(build_id="trace_survival_check:none"), "names no object"),
            ("a path of spaces", lambda d: d["tests"][0].update(path="trace survival"), "path"),
            ("an unknown status", lambda d: d["tests"][0].update(status="BROKEN"), "status"),
            ("a time without its zone", lambda d: d["tests"][0].update(start_time="2027-01-02 16:00:00"), "start_time"),
            ("a NUL", lambda d: d["tests"][0].update(log_excerpt="a\0b"), "NUL"),
            ("an architecture in capitals", lambda d: d["builds"][0].update(architecture="X86"), "architecture"),
        )
        for name, change, said in rows:
            with self.subTest(name):
                broken = copy.deepcopy(good)
                change(broken)
                self.assertTrue(any(said in line for line in broken_rules(broken)), broken_rules(broken))

    def test_what_was_judged(self):
        """A package's checkout names its source package; a tree's its
        commit and its local changes; a build the image and guest."""
        package = self.document("fail")
        checkout, build = package["checkouts"][0], package["builds"][0]
        self.assertEqual(checkout["id"], "trace_survival_check:debian/linux-image-6.1.0-59-cloud-amd64/6.1.195-1")
        self.assertEqual(checkout["tree_name"], "linux-signed-amd64")
        self.assertIn("built from the source package linux-signed-amd64 6.1.195+1", checkout["comment"])
        self.assertEqual((build["checkout_id"], build["architecture"], build["status"]), (checkout["id"], "x86_64", "PASS"))
        tree = self.document("init could not run it")["checkouts"][0]
        self.assertEqual((tree["git_repository_url"], tree["git_commit_hash"], tree["patchset_hash"]),
                         (TREE.git_url, TREE.git_commit, TREE.patchset_sha256))
        test = next(t for t in package["tests"] if t["path"] == "trace_survival_check.normal")
        self.assertEqual(test["environment"]["comment"], "the x86_64 guest under QEMU (tcg), the amd64 build")
        self.assertEqual((test["start_time"], test["comment"]), ("2027-01-02T16:00:00Z", "ended with status 1: Ptrace after exec: No such process"))
        self.assertIn("stderr: Ptrace after exec: No such process", test["log_excerpt"])

    def test_ids_stay_across_runs_and_differ_by_case_and_build(self):
        first, second = self.document("fail"), self.document("pass")
        ids = [[t["id"] for t in doc["tests"]] for doc in (first, second)]
        self.assertEqual(ids[0], ids[1])
        other = with_judged(scenario("fail"))
        other.build = "i386"
        self.assertFalse(set(ids[0]) & {t["id"] for t in kcidb.judgement(other).document()["tests"]})
        self.assertEqual(len(set(ids[0])), len(ids[0]))

    def test_a_panic_before_the_pass_is_kept(self):
        normal = next(t for t in self.document("a second boot")["tests"] if t["path"].endswith(".normal"))
        self.assertEqual((normal["misc"]["boots"], normal["misc"]["booted_again"]), (2, PANIC))
        self.assertIn("Kernel panic - not syncing: VFS", normal["log_excerpt"])
        self.assertIn("Call Trace:", normal["misc"]["first_boot"])

    def test_log_excerpt(self):
        long = ["é" * 100] * 400 + ["the end"]
        self.assertLessEqual(len(kcidb.excerpt(long).encode()), kcidb.LOG_EXCERPT_BYTES)
        self.assertTrue(kcidb.excerpt(long).endswith("the end"))
        self.assertEqual(kcidb.excerpt(["a\0b"]), "a\\0b")

    def test_origin(self):
        document = kcidb.judgement(with_judged(scenario("fail")), origin="ci_lab_2").document()
        self.assertEqual(broken_rules(document), [])
        self.assertTrue(all(t["id"].startswith("ci_lab_2:") and t["origin"] == "ci_lab_2" for t in document["tests"]))
        for wrong in ("CI", "ci-lab", ""):
            with self.subTest(wrong):
                with self.assertRaises(ValueError):
                    kcidb.Report(wrong)

    def test_written_whole_and_never_through_a_link(self):
        directory = Path(self.enterContext(tempfile.TemporaryDirectory()))
        target, path = directory / "elsewhere", directory / "run.json"
        target.write_text("kept\n")
        path.symlink_to(target)
        kcidb.write(path, kcidb.judgement(with_judged(scenario("fail"))))
        self.assertEqual(target.read_text(), "kept\n")
        self.assertFalse(path.is_symlink())
        self.assertEqual(broken_rules(json.loads(path.read_text())), [])
        self.assertEqual(sorted(os.listdir(directory)), ["elsewhere", "run.json"])
        # /dev/null takes nothing, and is not replaced by a file.
        device = directory / "null"
        device.write_text("")
        with mock.patch("os.devnull", str(device)):
            kcidb.write(device, kcidb.judgement(with_judged(scenario("fail"))))
        self.assertEqual(device.read_text(), "")


class FirstBoot(unittest.TestCase):
    def test_the_panic_and_its_trace_are_kept(self):
        """What a first boot that did not count leaves in the result: from
        the trace's "cut here" to the panic's end, else its last lines."""
        console = "\r\n".join(["[    0.1] Linux version 6.1.0", *(f"[    0.2] line {n}" for n in range(100)),
                               "[    0.3] ------------[ cut here ]------------", "[    0.3] kernel BUG at mm/slub.c:1",
                               "[    0.3] Call Trace:", "[    0.4] Kernel panic - not syncing: Fatal exception",
                               "[    0.4] ---[ end Kernel panic - not syncing: Fatal exception ]---"]) + "\r\n"
        self.assertEqual(check.panic_trace(console), [
            "[    0.3] ------------[ cut here ]------------", "[    0.3] kernel BUG at mm/slub.c:1", "[    0.3] Call Trace:",
            "[    0.4] Kernel panic - not syncing: Fatal exception", "[    0.4] ---[ end Kernel panic - not syncing: Fatal exception ]---"])
        self.assertEqual(check.panic_trace(fixture("judge-panic.console"))[-2:], fixture("judge-panic.console").splitlines()[-2:])
        ended = "\n".join(f"line {n}" for n in range(40))
        self.assertEqual(check.panic_trace(ended), [f"line {n}" for n in range(25, 40)])
        self.assertEqual(check.panic_trace(""), [])


def matrix_cells() -> list:
    """A run of every kind of cell: Debian kernels passing, failing, without
    a verdict (with and without a result), not judged; the host's; the
    runtimes', known, news and not judged."""
    kernel = Kernel(Path("/cache/linux-image-6.1.0-59-cloud-amd64"), "linux-image-6.1.0-59-cloud-amd64", "6.1.195-1", "amd64",
                    "6.1.0-59-cloud-amd64")
    made = []
    for build, judgement in (("amd64", judged(passing_report())), ("i386", scenario("fail")), ("x32", scenario("timeout"))):
        judgement.judged = dataclasses.replace(IMAGE, image=str(kernel.image))
        judgement.build = build
        made.append(matrix_cell("bookworm", "x86_64", kernel.release, build, kernel.version, kernel=kernel, result=judgement,
                                verdict={"pass": "pass", "fail": "fail"}.get(judgement.verdict, "no verdict"), reason=judgement.reason,
                                source=("linux-signed-amd64", "6.1.195+1"), started="2027-01-02T16:00:01Z", seconds=3.0))
    made.append(matrix_cell("bookworm", "arm64", "6.1.0-59-cloud-arm64", "arm64", "6.1.195-1", verdict="no verdict",
                            reason="check-kernel was killed by signal 9"))
    made.append(matrix_cell("trixie", "x86_64", "cloud-amd64", "amd64", verdict="not judged", reason="trixie has no such kernel"))
    made.append(matrix_cell("host", "x86_64", "7.3.0-1-amd64", "amd64", verdict="pass", seconds=0.3, started="2027-01-02T16:00:02Z",
                            output=["stdout: after exec, pid is 9"]))
    made += [runtime_cell("proot", "amd64", runtime.HANG), runtime_cell("strace", "amd64", runtime.PASS),
             runtime_cell("gvisor-kvm", "amd64", None), runtime_cell("gvisor-ptrace", "amd64", runtime.PASS)]
    return made


class KernelMatrix(unittest.TestCase):
    def test_the_run_keeps_the_rules(self):
        document = matrix_kcidb.document(matrix_cells()).document()
        self.assertEqual(broken_rules(document), [])
        # One checkout and build per kernel: the Debian package's, the host's.
        self.assertEqual([c["id"] for c in document["checkouts"]],
                         ["trace_survival_check:debian/linux-image-6.1.0-59-cloud-amd64/6.1.195-1",
                          "trace_survival_check:debian/linux-image-6.1.0-59-cloud-arm64/6.1.195-1",
                          f"trace_survival_check:host/{os.uname().release}"])
        arm = next(b for b in document["builds"] if b["architecture"] == "arm64")
        self.assertEqual(arm["status"], "MISS")
        # Nothing of a cell not judged.
        self.assertFalse([t for t in document["tests"] if "gvisor-kvm" in t["id"] or "trixie" in t["id"]])

    def test_the_same_package_has_check_kernels_ids(self):
        run = matrix_cells()
        document = matrix_kcidb.document(run).document()
        alone = kcidb.judgement(with_judged(scenario("fail"), dataclasses.replace(PACKAGE, image_sha256=IMAGE.image_sha256))).document()
        self.assertLessEqual({t["id"] for t in alone["tests"]}, {t["id"] for t in document["tests"]})

    def test_statuses_and_known_outcomes(self):
        document = matrix_kcidb.document(matrix_cells()).document()
        tests = {t["id"].partition(":")[2]: t for t in document["tests"]}
        host = [t for key, t in tests.items() if key.startswith("host/") and "/host/" in key]
        self.assertEqual([(t["path"], t["status"], t["duration"]) for t in host], [("trace_survival_check.normal", "PASS", 0.3)])
        killed = [t["status"] for key, t in tests.items() if "cloud-arm64" in key]
        self.assertEqual(set(killed), {"ERROR"})
        proot = [t for key, t in tests.items() if "/proot/" in key]
        self.assertTrue(proot)
        self.assertEqual(proot[0]["environment"]["comment"], "the runtime proot (proot, proot 1.0-1) on the host, the amd64 build")
        self.assertEqual([i["id"] for i in document["issues"]],
                         ["trace_survival_check:known/proot/hang", "trace_survival_check:known/strace/refused"])
        proot_issue, strace_issue = document["issues"]
        self.assertEqual(proot_issue["culprit"], {"code": False, "tool": False, "harness": True})
        present = {(i["issue_id"], i["present"]) for i in document["incidents"]}
        self.assertEqual(present, {(proot_issue["id"], True), (strace_issue["id"], False)})
        self.assertFalse([i for i in document["incidents"] if "gvisor" in i["test_id"]])

    def test_a_golden_cell(self):
        """A failing cell's checkout, build and deciding test, whole: a
        change of their shape is seen."""
        run = [c for c in matrix_cells() if c.release == "bookworm" and c.build.name == "i386"]
        document = matrix_kcidb.document(run).document()
        shown = {"checkout": document["checkouts"][0], "build": document["builds"][0],
                 "test": next(t for t in document["tests"] if t["path"] == "trace_survival_check.normal")}
        self.assertEqual(json.dumps(shown, indent=1, ensure_ascii=False) + "\n", fixture("kcidb-cell.json"))


if __name__ == "__main__":
    unittest.main()
