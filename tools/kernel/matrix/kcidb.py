"""kernel-matrix's run as KernelCI's results database reads it (the
document of judge/kcidb.py): each judged cell's checkout, build and a test
per case, from the cell and the result its child left. A Debian kernel's
checkout is its package and version, as check-kernel's of the same
package, so both give the same ids; the host's cells and the runtimes'
have the host's kernel as their build, the runtime in their environment.
A runtime's known outcome is an issue, each of its cells an incident of
it: present where the outcome came, absent where the runtime now passes
(news)."""
from __future__ import annotations

import os

from ..judge import cases
from ..judge.kcidb import ERROR, FAIL, ORIGIN, PASS, Report, path_part
from ..judge.result import NO_VERDICT, NOT_RUN, CaseOutcome, Judged, Judgement
from .cell import KNOWN, NOT_JUDGED, RUNTIME
from .output import is_news
from . import runtime_cells


def _standing_in(cell) -> Judgement:
    """What a cell without its child's result says, as one: every case
    not run, for the cell's reason; a fault of the run's, since the check
    left no result."""
    return Judgement(NO_VERDICT, cell.reason, fault=True, build=cell.build.name, started=getattr(cell, "started", ""), seconds=cell.seconds,
                     cases=[CaseOutcome(c.name, NOT_RUN, cell.reason) for c in cases.CASES])


def _guest_cell(report: Report, cell) -> None:
    kernel, result = cell.kernel, getattr(cell, "result", None)
    source, source_version = getattr(cell, "source", ("", ""))
    judged = Judged(package=kernel.package if kernel else f"linux-image-{cell.version}",
                    package_version=kernel.version if kernel else cell.package_version, source=source,
                    source_version=source_version, release=cell.release, arch=kernel.arch if kernel else "",
                    image=str(kernel.image) if kernel else "", guest=cell.guest.name)
    if result is not None:
        judged.image_sha256, judged.accel = result.judged.image_sha256, result.judged.accel
    checkout = report.checkout(judged)
    build = report.build(checkout, judged, kernel is not None, cell.reason)
    result = result or _standing_in(cell)
    emulator = f"{result.emulator or 'QEMU'} ({judged.accel or 'tcg'})"
    report.tests(build, result, judged.accel or "tcg", f"the {cell.guest.name} guest under {emulator}, the {cell.build.name} build",
                 {"guest": cell.guest.name, "emulator": result.emulator, "kernel": result.kernel or "", "cell": cell.name,
                  "cell_verdict": cell.verdict, "cell_seconds": round(cell.seconds, 3)}, getattr(cell, "started", ""))


def _host_cell(report: Report, cell, build: str) -> None:
    environment = f"the host, the {cell.build.name} build run directly"
    misc = {"cell": cell.name, "cell_verdict": cell.verdict, "cell_seconds": round(cell.seconds, 3)}
    result = getattr(cell, "result", None)
    if result is not None:
        report.tests(build, result, "host", environment, misc, getattr(cell, "started", ""))
        return
    state = {"pass": PASS, "fail": FAIL}.get(cell.verdict, ERROR)
    report.test(build, cases.DECIDING.name, "host", cell.build.name, state, environment, comment=cell.reason,
                started=getattr(cell, "started", ""), duration=cell.seconds, log=cell.output, misc=misc)


def _runtime_cell(report: Report, cell, build: str) -> None:
    declaration = runtime_cells.declared(cell)
    result = getattr(cell, "result", None)
    version = f", {declaration.package} {cell.package_version}" if cell.package_version else ""
    environment = f"the runtime {cell.version} ({' '.join(declaration.prefix)}{version}) on the host, the {cell.build.name} build"
    misc = {"runtime": cell.version, "prefix": list(declaration.prefix), "package": declaration.package,
            "package_version": cell.package_version, "cell": cell.name, "cell_verdict": cell.verdict,
            "cell_seconds": round(cell.seconds, 3), "outcome": cell.outcome}
    tests = report.tests(build, result or _standing_in(cell), path_part(cell.version), environment, misc, getattr(cell, "started", ""))
    news = is_news(cell)
    if cell.verdict != KNOWN and not news:
        return
    issue = report.issue(f"known/{cell.version}/{path_part(declaration.expected)}",
                         f"{cell.version} gives {declaration.expected}: {declaration.why}", harness=True)
    statuses = {test: report.objects["tests"][test]["status"] for test in tests}
    linked = [test for test, state in statuses.items() if state != PASS] if not news else []
    for test in linked or tests[:1]:
        report.incident(issue, test, present=not news,
                        comment="news: the runtime now passes; its declaration is out of date" if news else "")


def document(cells: list, origin: str = ORIGIN) -> Report:
    """The run's judged cells (a cell not judged ran nothing)."""
    report = Report(origin)
    uname = os.uname()
    host = None
    for cell in cells:
        if cell.verdict == NOT_JUDGED:
            continue
        if cell.release in ("host", RUNTIME):
            if host is None:
                host = report.host_build(report.host_checkout(uname.release, uname.version), cell.guest.name)
            (_host_cell if cell.release == "host" else _runtime_cell)(report, cell, host)
        else:
            _guest_cell(report, cell)
    return report
