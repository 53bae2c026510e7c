"""A check as KernelCI's results database reads it: one document of KCIDB's
I/O schema, version 5.3, written from the result (result.py), never from
another writer's words. A checkout is what was judged (a Debian package
and version, a tree's commit and its local changes, an image), a build is
its kernel image, a test is one case on one build and guest. Every id is
ORIGIN:REST, made of what was judged alone, so that the same kernel
judged again gets the same ids and a dashboard sees its history. The
matrix (matrix/kcidb.py) writes its cells through the same Report."""
from __future__ import annotations

import json
import os
import re
from pathlib import Path

from ..boot.channels import kernel_spoke
from ..debian.base import write_atomically
from ..process.files import unwritable_file
from . import cases
from .result import NO_VERDICT, NOT_OK, NOT_RUN, OK, SKIPPED, CaseOutcome, Judged, Judgement

VERSION = {"major": 5, "minor": 3}
ORIGIN = "trace_survival_check"
ORIGIN_PATTERN = re.compile(r"[a-z0-9_]+")
# What a test's path and an architecture are made of.
PATH_PART = re.compile(r"[a-zA-Z0-9_-]+")
ARCHITECTURE = re.compile(r"[a-z0-9_]*")
LOG_EXCERPT_BYTES = 16 * 1024
FAIL, ERROR, MISS, PASS, DONE, SKIP = "FAIL", "ERROR", "MISS", "PASS", "DONE", "SKIP"
STATUSES = (FAIL, ERROR, MISS, PASS, DONE, SKIP)
KINDS = ("checkouts", "builds", "tests", "issues", "incidents")
# The first word of every test's path.
SUITE = "trace_survival_check"
# The lines of a guest's console a test of a check without a verdict quotes.
CONSOLE_LINES = 40


def _pruned(value):
    """VALUE without the properties that say nothing: no property may be
    null, and an empty string or list tells a reader nothing either."""
    if isinstance(value, dict):
        kept = {key: _pruned(item) for key, item in value.items()}
        return {key: item for key, item in kept.items() if item not in (None, "", [], {})}
    if isinstance(value, list):
        return [_pruned(item) for item in value]
    return value


def excerpt(lines: list[str]) -> str:
    """LINES as a log excerpt: no NUL, at most LOG_EXCERPT_BYTES of UTF-8,
    its end kept (where a log says how it ended)."""
    text = "\n".join(lines).replace("\0", "\\0")
    data = text.encode("utf-8", errors="replace")
    if len(data) <= LOG_EXCERPT_BYTES:
        return text
    marker = "[...]\n"
    return marker + data[-(LOG_EXCERPT_BYTES - len(marker)):].decode("utf-8", errors="ignore")


def path_part(text: str) -> str:
    """TEXT as one part of a test's dotted path."""
    return re.sub(r"[^a-zA-Z0-9_-]", "_", text) or "_"


def architecture(name: str) -> str:
    return re.sub(r"[^a-z0-9_]", "_", name.lower())


class Report:
    """The objects of one document, each kept once by its id."""

    def __init__(self, origin: str = ORIGIN) -> None:
        if not ORIGIN_PATTERN.fullmatch(origin):
            raise ValueError(f"an origin is made of a-z, 0-9 and _, not {origin!r}")
        self.origin = origin
        self.objects: dict[str, dict[str, dict]] = {kind: {} for kind in KINDS}

    def id(self, rest: str) -> str:
        return f"{self.origin}:{rest}"

    def add(self, kind: str, rest: str, fields: dict) -> str:
        """An object of KIND (the first of its id is kept); its id."""
        made = self.id(rest)
        self.objects[kind].setdefault(made, _pruned({"id": made, "origin": self.origin, **fields}))
        return made

    def document(self) -> dict:
        return {"version": dict(VERSION), **{kind: list(found.values()) for kind, found in self.objects.items()}}

    def text(self) -> str:
        return json.dumps(self.document(), indent=1, ensure_ascii=False) + "\n"

    # What was judged.

    def checkout(self, judged: Judged, named: str = "") -> str:
        """The checkout of what was judged; NAMED, the kernel as the
        command line named it, where nothing better is known."""
        if judged.package:
            rest = f"debian/{judged.package}/{judged.package_version}"
            source = f"{judged.source} {judged.source_version}".strip()
            comment = f"{judged.package} {judged.package_version}" + (f" of {judged.release}" if judged.release else "") + (
                f" ({judged.arch})" if judged.arch else "") + (f", built from the source package {source}" if source else "")
            return self.add("checkouts", rest, {
                "tree_name": judged.source or judged.package, "comment": comment,
                "misc": {"package": judged.package, "package_version": judged.package_version, "source": judged.source,
                         "source_version": judged.source_version, "release": judged.release, "debian_arch": judged.arch}})
        if judged.tree:
            if judged.git_commit:
                rest = f"git/{judged.git_commit}" + (f"/{judged.patchset_sha256}" if judged.patchset_sha256 else "")
            else:
                rest = f"tree/{judged.tree}"
            return self.add("checkouts", rest, {
                "tree_name": os.path.basename(judged.tree.rstrip("/")), "git_repository_url": judged.git_url,
                "git_commit_hash": judged.git_commit, "patchset_hash": judged.patchset_sha256,
                "comment": f"the kernel tree {judged.tree}" + ("" if judged.git_commit else " (no git tree)")
                           + (" with local changes" if judged.patchset_sha256 else ""),
                "misc": {"tree": judged.tree}})
        if judged.image_sha256:
            return self.add("checkouts", f"image/{judged.image_sha256}", {
                "comment": f"the kernel image {judged.image or named}", "misc": {"image": judged.image or named}})
        return self.add("checkouts", f"named/{named or judged.image}", {"comment": f"{named or judged.image}, which was not read"})

    def host_checkout(self, release: str, version: str) -> str:
        """The kernel this machine runs (uname's release and version)."""
        return self.add("checkouts", f"host/{release}", {"tree_name": "host", "comment": f"the host's kernel, {release} {version}".strip(),
                                                          "misc": {"release": release, "version": version}})

    def build(self, checkout: str, judged: Judged, had: bool, reason: str = "", started: str = "") -> str:
        """The kernel image of CHECKOUT that JUDGED's guest booted: PASS
        when there was an image (HAD), else ERROR for a tree (its build
        failed: REASON) and MISS for the rest (none could be had)."""
        config = Path(judged.config).name if judged.tree else ""
        rest = checkout.partition(":")[2] + f"/{judged.guest or 'unknown'}" + (f"/{config}" if config else "")
        status = PASS if had else (ERROR if judged.tree else MISS)
        comment = judged.image or "no image"
        return self.add("builds", rest, {
            "checkout_id": checkout, "architecture": architecture(judged.guest), "config_name": config or judged.package,
            "comment": comment + (f": {reason}" if reason and not had else ""), "status": status,
            "start_time": started if judged.tree else "",
            "misc": {"image": judged.image, "image_sha256": judged.image_sha256, "guest": judged.guest}})

    def host_build(self, checkout: str, machine: str) -> str:
        return self.add("builds", checkout.partition(":")[2] + f"/{machine}", {
            "checkout_id": checkout, "architecture": architecture(machine), "comment": "the host's running kernel", "status": PASS})

    # The cases.

    def tests(self, build: str, result: Judgement, where: str, environment: str, misc: dict | None = None,
              started: str = "") -> list[str]:
        """A test for each case of RESULT, on BUILD in the environment
        named WHERE (a part of each id) and described by ENVIRONMENT,
        started when RESULT says (else STARTED)."""
        made = []
        for case in result.cases or [CaseOutcome(c.name, NOT_RUN, result.reason) for c in cases.CASES]:
            made.append(self.test(build, case.name, where, result.build, status(case, result), environment,
                                  comment=case.reason or (result.reason if result.verdict == NO_VERDICT else ""),
                                  started=result.started or started, log=case_log(case, result),
                                  misc={"outcome": case.outcome, "end": case.end or "", "verdict": result.verdict,
                                        "boots": result.boots, "booted_again": result.booted_again,
                                        "first_boot": result.first_boot, "check_seconds": round(result.seconds, 3),
                                        **(misc or {})}))
        return made

    def test(self, build: str, name: str, where: str, program_build: str, state: str, environment: str, *, comment: str = "",
             started: str = "", duration: float | None = None, log: list[str] | None = None, misc: dict | None = None) -> str:
        rest = build.partition(":")[2] + f"/{program_build}/{where}/{name}"
        return self.add("tests", rest, {
            "build_id": build, "path": f"{SUITE}.{path_part(name)}", "status": state, "comment": comment,
            "start_time": started, "duration": round(duration, 3) if duration is not None else None,
            "log_excerpt": excerpt(log or []),
            "environment": {"comment": environment, "misc": {"build": program_build, "where": where}},
            "misc": misc or {}})

    # What is known.

    def issue(self, rest: str, comment: str, code: bool = False, tool: bool = False, harness: bool = False) -> str:
        return self.add("issues", rest, {"version": 1, "comment": comment,
                                         "culprit": {"code": code, "tool": tool, "harness": harness}})

    def incident(self, issue: str, test: str, present: bool, comment: str = "") -> str:
        rest = f"{test.partition(':')[2]}/{issue.partition(':')[2]}"
        return self.add("incidents", rest, {"issue_id": issue, "issue_version": 1, "test_id": test, "present": present,
                                            "comment": comment})


def status(case: CaseOutcome, result: Judgement) -> str:
    """A case's status: as expected PASS, otherwise FAIL (ERROR where its
    program did not end with its own 0 or 1), skipped by init SKIP; not
    run MISS where no guest started (or the guest ran on without it),
    ERROR where the check that should have run it timed out, panicked or
    ended without a verdict, or the tool or the machine failed it."""
    if case.outcome == OK:
        return PASS
    if case.outcome == SKIPPED:
        return SKIP
    if case.outcome == NOT_OK:
        return ERROR if case.end is not None and cases.unfinished(case.reported) is not None else FAIL
    if result.verdict != NO_VERDICT:
        return MISS
    if result.timed_out or result.fault:
        return ERROR
    # A guest whose kernel never said a word never started.
    return ERROR if kernel_spoke(result.console or "") else MISS


def case_log(case: CaseOutcome, result: Judgement) -> list[str]:
    """What a case's test quotes: its command, its output and end, and for
    a check without a verdict why, with the console's last lines."""
    lines = [f"$ {case.argv}"] if case.argv else []
    lines += [f"stdout: {line}" for line in case.out] + [f"stderr: {line}" for line in case.err]
    if case.end:
        lines.append(f"end: {case.end}")
    if case.outcome == NOT_RUN and result.verdict == NO_VERDICT:
        lines.append(f"no verdict: {result.reason}")
        console = (result.console or "").replace("\r", "").rstrip("\n")
        if console:
            lines += ["last lines of the guest's console:", *console.split("\n")[-CONSOLE_LINES:]]
    if result.first_boot and case.name == cases.DECIDING.name:
        lines += [f"the first boot did not count ({result.booted_again}); its console ended:", *result.first_boot]
    return lines


def judgement(result: Judgement, named: str = "", origin: str = ORIGIN) -> Report:
    """check-kernel's run: its checkout, its build and a test per case."""
    return judgements([result], named, origin)


def judgements(results: list[Judgement], named: str = "", origin: str = ORIGIN) -> Report:
    """check-kernel's run of one boot for several builds: the kernel's
    checkout and build once (the first result's), and for each result a
    test per case, each of its own build of the program."""
    report = Report(origin)
    first = results[0]
    checkout = report.checkout(first.judged, named)
    had = bool(first.judged.image_sha256)
    build = report.build(checkout, first.judged, had, first.reason, first.started)
    for result in results:
        emulator = f"{result.emulator} ({result.judged.accel})" if result.judged.accel and result.emulator else result.emulator
        environment = (f"the {result.judged.guest or 'unknown'} guest under {emulator or 'no emulator'}, "
                       f"the {result.build or 'unknown'} build")
        report.tests(build, result, result.judged.accel or "guest", environment,
                     {"guest": result.judged.guest, "emulator": result.emulator, "kernel": result.kernel or ""})
    return report


def unwritable(path: Path | None) -> str | None:
    """Why --kcidb cannot write PATH, found before the run: as any output
    file's (files.unwritable_file), and a directory that is not there is
    not made."""
    if path is not None and not Path(os.path.abspath(path)).parent.is_dir():
        return f"--kcidb {path}: no directory {Path(os.path.abspath(path)).parent}"
    return unwritable_file("--kcidb", path)


def write(path: Path, report: Report) -> None:
    """The document, written beside PATH and renamed onto it: a reader
    never sees half of it, and a symbolic link at PATH is replaced, never
    written through (and /dev/null is left as it is: nothing is kept).
    Raises OSError."""
    data = report.text().encode()
    if os.path.abspath(path) == os.devnull:
        return
    write_atomically(path, data)
