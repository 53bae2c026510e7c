"""What judging a kernel found, as data: the verdict, each case with its
outcome and reason, why no verdict came, the guest's console and the
emulator's log, the boots and their time. check-kernel writes it as text
or KTAP (check.py's writers) and, with --result FILE, as one JSON
document, which the matrix reads from its children: nothing that reads a
result depends on how a writer words it."""
from __future__ import annotations

import dataclasses
import json
import time
from pathlib import Path

from ..process.errors import NoVerdict, say
from ..process.files import write_output
from .report import CaseResult

PASS, FAIL, NO_VERDICT = "pass", "fail", "no verdict"
VERDICTS = (PASS, FAIL, NO_VERDICT)
STATUS = {PASS: 0, FAIL: 1, NO_VERDICT: 2}

# A case's outcome: as expected, otherwise, skipped by init (the kernel
# lacks what its steps need), or never judged (not reported, or the
# guest gave no verdict before it).
OK, NOT_OK, SKIPPED, NOT_RUN = "ok", "not ok", "skip", "not run"
OUTCOMES = (OK, NOT_OK, SKIPPED, NOT_RUN)

# The version of the JSON document; a reader refuses any other.
FORMAT = 1


class ResultError(ValueError):
    """A JSON document that is not a result of this format."""


@dataclasses.dataclass
class CaseOutcome:
    name: str
    outcome: str  # one of OUTCOMES
    # NOT_OK: what differs from the expected; SKIPPED: init's reason;
    # NOT_RUN: why it was not judged.
    reason: str = ""
    argv: str = ""  # as init ran it
    out: list[str] = dataclasses.field(default_factory=list)
    err: list[str] = dataclasses.field(default_factory=list)
    end: str | None = None  # report.CaseResult's: "status 0", "signal 9", ...

    @property
    def reported(self) -> CaseResult:
        """The case as init's report gave it."""
        return CaseResult(self.name, self.argv, list(self.out), list(self.err), self.end)


@dataclasses.dataclass
class Judged:
    """What was judged, as far as the check knows it: the kernel's package
    or tree, its image, and the guest and emulator that ran it."""

    image: str = ""  # the image as named, or as the tree built it
    image_sha256: str = ""
    package: str = ""  # "linux-image-6.1.0-59-cloud-amd64", as fetched
    package_version: str = ""
    source: str = ""  # its source package: "linux-signed-amd64"
    source_version: str = ""
    release: str = ""  # the Debian release it came from
    arch: str = ""  # its Debian architecture
    tree: str = ""  # a kernel tree built, as resolved
    config: str = ""  # the tree's base configuration: defconfig, tinyconfig or a file
    git_url: str = ""  # where the tree's commit comes from, when it names a remote
    git_commit: str = ""
    patchset_sha256: str = ""  # of its local changes (git diff HEAD), "" without any
    guest: str = ""  # the guest's architecture: "x86_64"
    accel: str = ""  # "tcg", "kvm"


@dataclasses.dataclass
class Judgement:
    """One kernel judged, or not, with one build."""

    verdict: str  # one of VERDICTS
    # FAIL: what the check did instead ("ended with status 1"); NO_VERDICT:
    # why there is none.
    reason: str = ""
    # A no verdict that is a fault of the tool or the machine (an
    # exception), not of the kernel, the guest or the input.
    fault: bool = False
    build: str = ""
    said: list[str] = dataclasses.field(default_factory=list)  # progress lines, before the judging
    kernel: str | None = None  # "RELEASE MACHINE", as the guest's kernel named itself
    modules: list[str] = dataclasses.field(default_factory=list)
    module_errors: list[str] = dataclasses.field(default_factory=list)
    cases: list[CaseOutcome] = dataclasses.field(default_factory=list)
    boots: int = 0
    booted_again: str = ""  # why the first boot did not count ("kernel panic: ...")
    # The first boot's last lines of console, when it did not count: the
    # panic and its trace, which the second boot's console does not hold.
    first_boot: list[str] = dataclasses.field(default_factory=list)
    started: str = ""  # when the check started, RFC 3339 in UTC
    seconds: float = 0.0  # the judged boot's
    timeout: int = 0
    timed_out: bool = False
    emulator: str = ""  # "QEMU", "user-mode Linux"
    emulator_log: str = ""
    console: str | None = None  # the guest's console; None when no guest was judged
    judged: Judged = dataclasses.field(default_factory=Judged)

    def __post_init__(self) -> None:
        # As dataclasses.asdict gives it, or a JSON document.
        if isinstance(self.judged, dict):
            self.judged = Judged(**self.judged)

    @property
    def status(self) -> int:
        """The exit status that tells the verdict."""
        return STATUS[self.verdict]

    def case(self, name: str) -> CaseOutcome | None:
        return next((case for case in self.cases if case.name == name), None)

    def failed_cases(self) -> list[str]:
        """The cases that came out otherwise or were not judged: a passing
        verdict (the deciding case's) is worth nothing beside them."""
        return [case.name for case in self.cases if case.outcome in (NOT_OK, NOT_RUN)]

    def to_json(self) -> str:
        return json.dumps({"format": FORMAT, **dataclasses.asdict(self)}, indent=1) + "\n"

    @classmethod
    def from_json(cls, text: str) -> Judgement:
        """The result a JSON document holds; raises ResultError."""
        try:
            data = json.loads(text)
        except ValueError as error:
            raise ResultError(f"not JSON: {error}") from None
        if not isinstance(data, dict) or data.pop("format", None) != FORMAT:
            raise ResultError(f"not a result of format {FORMAT}")
        try:
            data["cases"] = [CaseOutcome(**case) for case in data.get("cases", [])]
            if not isinstance(data.get("judged", {}), dict):
                raise TypeError("judged is not an object")
            judgement = cls(**data)
        except TypeError as error:
            raise ResultError(f"not a result: {error}") from None
        if judgement.verdict not in VERDICTS or any(case.outcome not in OUTCOMES for case in judgement.cases):
            raise ResultError("not a result: an unknown verdict or outcome")
        return judgement


def judgements_to_json(results: list[Judgement]) -> str:
    """check-kernel's --result: one build's result as its own document;
    several builds' as {"judgements": [each build's, in order]}."""
    if len(results) == 1:
        return results[0].to_json()
    return json.dumps({"judgements": [{"format": FORMAT, **dataclasses.asdict(r)} for r in results]}, indent=1) + "\n"


def judgements_from_json(text: str) -> list[Judgement]:
    """The results a --result document holds, of one build or of several
    (judgements_to_json); raises ResultError."""
    try:
        data = json.loads(text)
    except ValueError as error:
        raise ResultError(f"not JSON: {error}") from None
    if not isinstance(data, dict) or "judgements" not in data:
        return [Judgement.from_json(text)]
    listed = data.pop("judgements")
    if data or not isinstance(listed, list) or not listed:
        raise ResultError("not a list of results: \"judgements\" is to be a list of one or more, alone")
    return [Judgement.from_json(json.dumps(item)) for item in listed]


def utc_now() -> str:
    """This moment, RFC 3339 in UTC, to the second."""
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


def kept(result: Judgement | list[Judgement], path: Path | None) -> bool:
    """RESULT (or each build's, judgements_to_json) written to PATH as
    JSON (--result), if named; False when that failed, which is said."""
    if path is None:
        return True
    try:
        write_output("--result", path, judgements_to_json(result if isinstance(result, list) else [result]))
    except NoVerdict as error:
        say(f"no verdict: {error}")
        return False
    return True
