"""JUnit XML for the LAVA tools' results (lava-local --junit, lava-lab
submit --junit): a test suite a job, a test case a case of the test
definition (the table's cases that lava/trace-survival-check.yaml runs).

What a JUnit reader counts must be what the tool counted, so every count
it reads is a child it can count: a case is a pass, a <failure> (the
program's own fail, its message naming what was wanted and what came), or
an <error> (LAVA's unknown or skip: the program gave no verdict of its
own, which is never a fail). A job without a verdict (refused,
Incomplete, Canceled, without cases) is an <error> in each case it did
not report, with the job's reason; only a job that reported every case
and still has none is an error case of its own named "job", never an
element directly under <testsuite>, which readers ignore. The attributes
carry the same counts, and a suite's time is the sum of its cases' times
as a reader recomputes it.
"""
from __future__ import annotations

import dataclasses
import io
import json
import re
from datetime import datetime
from pathlib import Path
from xml.etree import ElementTree

from . import definition
from ..process.files import write_output

PASS, FAIL, SKIPPED, ERROR = "pass", "fail", "skipped", "error"
# The test case that stands for the job itself when it has no verdict.
JOB_CASE = "job"


@dataclasses.dataclass(frozen=True)
class Case:
    name: str
    outcome: str  # PASS, FAIL, SKIPPED or ERROR
    message: str = ""  # the failure's, skip's or error's one line
    seconds: float = 0.0
    output: str = ""  # what the case printed
    detail: str = ""  # the failure's or error's text: what was wanted and what came


@dataclasses.dataclass(frozen=True)
class Suite:
    name: str
    cases: tuple[Case, ...]
    log: str = ""  # the job's log, as its system-out
    properties: tuple[tuple[str, str], ...] = ()


@dataclasses.dataclass(frozen=True)
class Counts:
    tests: int = 0
    failures: int = 0
    errors: int = 0
    skipped: int = 0

    @property
    def passed(self) -> int:
        return self.tests - self.failures - self.errors - self.skipped

    def __add__(self, other: Counts) -> Counts:
        return Counts(*(a + b for a, b in zip(dataclasses.astuple(self), dataclasses.astuple(other))))


def counts(cases: tuple[Case, ...] | list[Case]) -> Counts:
    outcomes = [case.outcome for case in cases]
    return Counts(len(outcomes), outcomes.count(FAIL), outcomes.count(ERROR), outcomes.count(SKIPPED))


def _seconds(cases: tuple[Case, ...]) -> float:
    """A suite's time as readers recompute it: the sum of its cases' times
    as written (three decimals), rounded to three."""
    return round(sum(float(f"{case.seconds:.3f}") for case in cases), 3)


# XML 1.0 has no place for most control characters, which a guest's
# console is full of (escape sequences): each is written as \xNN instead,
# so that the file stays readable by every parser.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _text(text: str) -> str:
    return _NOT_XML.sub(lambda match: f"\\x{ord(match.group()):02x}", text)


def _set_counts(element: ElementTree.Element, found: Counts, seconds: float) -> None:
    for name, value in dataclasses.asdict(found).items():
        element.set(name, str(value))
    element.set("time", f"{seconds:.3f}")


def document(suites: list[Suite], name: str) -> ElementTree.ElementTree:
    root = ElementTree.Element("testsuites", name=_text(name))
    total = Counts()
    for suite in suites:
        element = ElementTree.SubElement(root, "testsuite", name=_text(suite.name))
        found = counts(suite.cases)
        _set_counts(element, found, _seconds(suite.cases))
        total += found
        if suite.properties:
            properties = ElementTree.SubElement(element, "properties")
            for key, value in suite.properties:
                ElementTree.SubElement(properties, "property", name=_text(key), value=_text(value))
        for case in suite.cases:
            child = ElementTree.SubElement(element, "testcase", classname=_text(suite.name), name=_text(case.name),
                                           time=f"{case.seconds:.3f}")
            if case.outcome in (FAIL, ERROR):
                tag = "failure" if case.outcome == FAIL else "error"
                result = ElementTree.SubElement(child, tag, message=_text(case.message), type=case.outcome)
                result.text = _text(case.detail) or None
            elif case.outcome == SKIPPED:
                ElementTree.SubElement(child, "skipped", message=_text(case.message))
            if case.output:
                ElementTree.SubElement(child, "system-out").text = _text(case.output)
        if suite.log:
            ElementTree.SubElement(element, "system-out").text = _text(suite.log)
    _set_counts(root, total, round(sum(_seconds(suite.cases) for suite in suites), 3))
    ElementTree.indent(root)
    return ElementTree.ElementTree(root)


def write(path: Path, suites: list[Suite], name: str) -> Counts:
    """Writes the suites to PATH (through a new file, so that a reader
    never sees half of it) and returns the counts it wrote."""
    written = io.BytesIO()
    document(suites, name).write(written, encoding="utf-8", xml_declaration=True)
    write_output("--junit", path, written.getvalue())
    total = Counts()
    for suite in suites:
        total += counts(suite.cases)
    return total


# LAVA's results as cases.


# What a quoted line may take of a failure's message.
QUOTED_WIDTH = 120


def _quoted(lines: list[str]) -> str:
    text = " then ".join(f"`{line}`" for line in lines) or "nothing"
    return text if len(text) <= QUOTED_WIDTH else text[: QUOTED_WIDTH - 3] + "..."


def difference(lines: list[str]) -> str:
    """A failure's one line, from the definition's lines of it ("wanted
    stdout: X", "got stdout: Y", "wanted status 0, got 1"): each stream and
    the status that differ, wanted and got."""
    said: dict[str, list[str]] = {}
    status = ""
    for line in lines:
        if line.startswith("wanted status "):
            wanted, _, got = line.removeprefix("wanted status ").partition(", got ")
            status = "" if wanted == got else f"status: wanted {wanted}, got {got}"
            continue
        side, _, rest = line.partition(" ")
        stream, _, text = rest.partition(": ")
        if side in ("wanted", "got") and stream in ("stdout", "stderr"):
            said.setdefault(f"{side} {stream}", []).append(text)
    parts = [f"{stream}: wanted {_quoted(said.get(f'wanted {stream}', []))}, got {_quoted(said.get(f'got {stream}', []))}"
             for stream in ("stdout", "stderr") if said.get(f"wanted {stream}", []) != said.get(f"got {stream}", [])]
    return "; ".join(parts + ([status] if status else [])) or "fail"


def lava_case(name: str, result: str, seconds: float = 0.0, output: str = "") -> Case:
    """A case as LAVA recorded it: pass, or the program's own fail (with
    the lines it printed under the case's name: what was wanted and what
    came). Any other result (unknown, skip) is no verdict of the program's
    own: an error, with the reason the definition printed, else LAVA's
    word."""
    if result == "pass":
        return Case(name, PASS, seconds=seconds, output=output)
    mine = [line.removeprefix(f"{name}: ") for line in output.splitlines() if line.startswith(f"{name}: ")]
    if result == "fail":
        return Case(name, FAIL, difference(mine), seconds, output, "\n".join(mine))
    said = next((line for line in mine if line.startswith("no verdict")), "")
    return Case(name, ERROR, said or f"LAVA's result is {result}: the program gave no verdict of its own",
                seconds, output)


def job_case(reason: str, seconds: float = 0.0, detail: str = "") -> Case:
    """The job itself, without a verdict: an error, with why."""
    return Case(JOB_CASE, ERROR, reason, max(0.0, seconds), detail=detail)


@dataclasses.dataclass(frozen=True)
class Logged:
    """A case as a LAVA job's log shows it: its time, from the start of
    the test run or the case before it to its result, and the guest's
    console lines in that time."""

    name: str
    seconds: float
    output: str


def _entries(log: str) -> list[dict]:
    """The lines of a LAVA job's log (lava-run's output, or the server's
    output.yaml, whose lines are a YAML list), each {"dt", "lvl", "msg"};
    lines that are not such entries are left out."""
    from ..process.packages import debian_module

    yaml = debian_module("yaml", "python3-yaml")
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    found = []
    for line in log.splitlines():
        line = line.removeprefix("- ")
        if not line.startswith("{"):
            continue
        try:
            entry = yaml.load(line, Loader=loader)
        except yaml.YAMLError:
            continue
        if isinstance(entry, dict) and "lvl" in entry:
            found.append(entry)
    return found


def _when(entry: dict) -> datetime | None:
    try:
        return datetime.fromisoformat(str(entry.get("dt")))
    except ValueError:
        return None


def logged_cases(log: str) -> list[Logged]:
    """Each case of the program's test definitions in the job's log, in
    the order of their results."""
    found = []
    start: datetime | None = None
    output: list[str] = []
    for entry in _entries(log):
        level, message, when = entry.get("lvl"), entry.get("msg"), _when(entry)
        if level == "target":
            text = str(message)
            if text.startswith("<LAVA_SIGNAL_STARTRUN "):
                start, output = when, []
            elif not text.startswith("<LAVA_"):
                output.append(text)
        elif level == "results" and isinstance(message, dict):
            if message.get("definition") != "lava":
                seconds = (when - start).total_seconds() if when and start else 0.0
                found.append(Logged(str(message.get("case")), max(0.0, seconds), "\n".join(output)))
            start, output = when, []
    return found


def readable_log(log: str) -> str:
    """The job's log as a person reads it: a line an entry, its time, its
    level and its message."""
    lines = []
    for entry in _entries(log):
        message = entry.get("msg")
        text = message if isinstance(message, str) else json.dumps(message, default=str, ensure_ascii=False)
        lines.append(f"{entry.get('dt')} {entry.get('lvl')}: {text.rstrip()}")
    return "\n".join(lines)


def definition_cases() -> tuple[str, ...]:
    """The cases the test definition runs, in its order."""
    return tuple(case.name for case in definition.plain_cases())


def lava_suite(name: str, cases: list[tuple[str, str]], log: str, no_verdict: str = "", seconds: float = 0.0,
               properties: tuple[tuple[str, str], ...] = (), ended_early: tuple[str, ...] = (),
               expected: tuple[str, ...] | None = None) -> Suite:
    """A job's suite: CASES as (case, LAVA's result) in the order the job
    recorded them, their times and output from the job's LOG; with
    NO_VERDICT, an error for each case of EXPECTED (the definition's) the
    job did not record, the first with the job's SECONDS beyond those of
    its cases, or the job's own error case when it recorded all.
    ENDED_EARLY names the test definitions that ended before their last
    step, each an error of its own."""
    expected = definition_cases() if expected is None else expected
    logged: dict[str, list[Logged]] = {}
    for entry in logged_cases(log):
        logged.setdefault(entry.name, []).append(entry)
    found = []
    for case, result in cases:
        entry = logged[case].pop(0) if logged.get(case) else Logged(case, 0.0, "")
        found.append(lava_case(case, result, entry.seconds, entry.output))
    for early in ended_early:
        found.append(Case(early, ERROR, "the test definition ended before its last step"))
    if no_verdict:
        # Each case the job did not report has no verdict for the job's
        # reason; the job's time beyond its cases' is the first one's.
        left = max(0.0, seconds - sum(case.seconds for case in found))
        reported = {case.name for case in found}
        missing = [case for case in expected if case not in reported]
        for number, case in enumerate(missing):
            found.append(Case(case, ERROR, no_verdict, left if number == 0 else 0.0))
        if not missing:
            found.append(job_case(no_verdict, left))
    return Suite(name, tuple(found), readable_log(log), properties)
