"""What kernel-matrix prints: a line per cell, a table of kernel by build
for each guest and one of the runtimes (within 100 columns), the reasons,
its closing line, KTAP, and the run as one HTML page. A cell is anything
with cell.Cell's fields."""
from __future__ import annotations

import html
import re
import shutil
import threading
import time
from typing import Any

from ..judge import cases
from ..judge import ktap as writer
from ..process.errors import printable, say
from .cell import FAIL, KNOWN, NO_VERDICT, NOT_JUDGED, PASS, RUNTIME, VERDICTS


# A known failure that passed: a fail, shown as what it is.
NEWS = "news"
WIDTH = 100  # the table's columns at most


RELEASE_WIDTH = len("experimental")  # the release column of a cell's line


def cell_line(cell) -> str:
    version = f"{cell.version} ({cell.package_version})" if cell.package_version else cell.version
    line = f"{cell.release:<{RELEASE_WIDTH}} {version:<48} {cell.guest.name:<8} {cell.build.name:<8} {cell.verdict:<10} {cell.seconds:6.1f} s"
    if cell.reason:
        line += f": {cell.reason}"
    if cell.note:
        line += f" ({cell.note})"
    return line


def is_news(cell) -> bool:
    return cell.verdict == FAIL and cell.outcome == PASS


def label(cell) -> str:
    """The cell's word in the tables and on the page: its verdict, and what
    happened where the verdict alone does not say it ("known: hang", a
    runtime's declared failure; "news: pass", a known failure that passed;
    "fail: refused")."""
    if is_news(cell):
        return f"{NEWS}: {PASS}"
    if cell.outcome and cell.verdict in (KNOWN, FAIL):
        return f"{cell.verdict}: {cell.outcome}"
    return cell.verdict


def is_runtime(cell) -> bool:
    return cell.release == RUNTIME


def row_name(cell) -> str:
    """The name of the cell's row: its kernel, or its runtime; a runtime
    declared once for each build it runs (qemu-user-arm64, ...) is one row."""
    suffix = f"-{cell.build.name}"
    return cell.version.removesuffix(suffix) if is_runtime(cell) and cell.version.endswith(suffix) else cell.version


def by_guest(cells: list) -> dict[str, dict[tuple[str, str, str], dict[str, Any]]]:
    """Each guest's rows in the cells' order, each row's cells by build."""
    guests: dict[str, dict[tuple[str, str, str], dict[str, Any]]] = {}
    for cell in cells:
        guests.setdefault(cell.guest.name, {}).setdefault(cell.row, {})[cell.build.name] = cell
    return guests


def runtimes_by_host(cells: list) -> dict[str, dict[tuple[str, str], list]]:
    """The runtime cells of each host (the guest whose kernel it runs), by
    row (the runtime and its package's version: a runtime brought from
    another release is a row of its own) in the cells' order."""
    hosts: dict[str, dict[tuple[str, str], list]] = {}
    for cell in cells:
        if is_runtime(cell):
            hosts.setdefault(cell.guest.name, {}).setdefault((row_name(cell), cell.package_version), []).append(cell)
    return hosts


def builds_of(rows: dict) -> list[str]:
    """A guest's builds that have cells, in its declaration's order."""
    present = {build for row in rows.values() for build in row}
    guest = next(iter(next(iter(rows.values())).values())).guest
    return [b.name for b in guest.builds if b.name in present] + sorted(present - {b.name for b in guest.builds})


def _shortened(text: str, width: int) -> str:
    return text if len(text) <= width else text[: width - 1] + "~"


# The kernel column's width at least, where a guest has many builds.
KERNEL_AT_LEAST = 24


def _build_groups(builds: list[str], release_width: int) -> list[list[str]]:
    """The builds split into runs of columns that fit WIDTH beside the
    release and a kernel column of KERNEL_AT_LEAST."""
    room = WIDTH - 4 - release_width - 3 - KERNEL_AT_LEAST
    groups: list[list[str]] = [[]]
    used = 0
    for build in builds:
        width = max(len(build), len(NOT_JUDGED)) + 3
        if groups[-1] and used + width > room:
            groups.append([])
            used = 0
        groups[-1].append(build)
        used += width
    return groups


def table(cells: list) -> list[str]:
    """One table per guest: a row per kernel, a column per build; the
    builds that do not fit beside the others in a table after it. Then
    the runtimes of each host, a row per runtime and build."""
    lines: list[str] = []
    for guest, all_rows in by_guest([c for c in cells if not is_runtime(c)]).items():
        release_width = max(len("release"), *(len(release) for release, _, _ in all_rows))
        for number, builds in enumerate(_build_groups(builds_of(all_rows), release_width)):
            rows = {key: row for key, row in all_rows.items() if any(b in row for b in builds)}
            widths = [max(len(b), len(NOT_JUDGED), *(len(label(row[b])) for row in rows.values() if b in row)) for b in builds]
            # Whatever is left of the 100 columns is the kernel's.
            room = WIDTH - 4 - release_width - 3 - sum(w + 3 for w in widths)
            kernel_width = min(room, max(len("kernel"), *(len(v) for _, _, v in rows)))
            if lines:
                lines.append("")
            lines.append(f"{guest} guest:" if number == 0 else f"{guest} guest, more builds:")
            lines.append("| " + " | ".join(["release".ljust(release_width), "kernel".ljust(kernel_width)] + [b.ljust(w) for b, w in zip(builds, widths)]) + " |")
            lines.append("|" + "|".join("-" * (w + 2) for w in [release_width, kernel_width] + widths) + "|")
            for (release, _, version), row in rows.items():
                values = [label(row[b]) if b in row else "" for b in builds]
                fields = [release.ljust(release_width), _shortened(version, kernel_width).ljust(kernel_width)]
                lines.append("| " + " | ".join(fields + [v.ljust(w) for v, w in zip(values, widths)]) + " |")
    for host, runtimes in runtimes_by_host(cells).items():
        if lines:
            lines.append("")
        lines += runtime_table(host, runtimes)
    return lines


def runtime_table(host: str, runtimes: dict[tuple[str, str], list]) -> list[str]:
    """A host's runtimes: a row for each runtime and build it runs, its
    package's version and its cell's word."""
    rows = [[name, cell.build.name, cell.package_version, label(cell)] for (name, _), row in runtimes.items() for cell in row]
    headings = ["runtime", "build", "version", "verdict"]
    widths = [max(len(heading), *(len(row[i]) for row in rows)) for i, heading in enumerate(headings)]
    # The version gives way, should the rest not leave it room.
    widths[2] = max(len(headings[2]), min(widths[2], WIDTH - 1 - sum(w + 3 for i, w in enumerate(widths) if i != 2) - 3))
    lines = [f"runtimes on the {host} host:",
             "| " + " | ".join(h.ljust(w) for h, w in zip(headings, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(_shortened(v, w).ljust(w) for v, w in zip(row, widths)) + " |")
    return lines


def reason_groups(cells: list) -> list[tuple[str, list]]:
    """Why each row's cells failed, are known, went without a verdict or
    were not judged: a line for each reason of a row, and its cells."""
    grouped: dict[tuple, list] = {}
    for cell in cells:
        if cell.reason:
            grouped.setdefault((cell.verdict, cell.release, cell.guest.name, row_name(cell), cell.reason), []).append(cell)
    return [(f"{verdict}: {release} {arch} {name} ({', '.join(c.build.name for c in row)}): {reason}", row)
            for (verdict, release, arch, name, reason), row in grouped.items()]


def reasons(cells: list) -> list[str]:
    return [line for line, _ in reason_groups(cells)]


def counts(cells: list) -> dict[str, int]:
    return {verdict: sum(c.verdict == verdict for c in cells) for verdict in VERDICTS}


def summary(cells: list, seconds: float) -> str:
    counted = counts(cells)
    slowest = max([c.seconds for c in cells if c.verdict != NOT_JUDGED] or [0.0])
    return (f"{counted[PASS]} passed, {counted[KNOWN]} known, {counted[FAIL]} failed, {counted[NO_VERDICT]} no verdict, "
            f"{counted[NOT_JUDGED]} not judged in {seconds:.1f} s (slowest cell {slowest:.1f} s)")


def ktap(cells: list, seconds: float) -> list[str]:
    """The run as KTAP: a test a cell, its cases as subtests, written from
    each cell's result (never from what its check printed)."""
    tests = [cell_test(cell) for cell in cells]
    if not any(cell.judged for cell in cells):
        # Every cell skipped is no verdict of the run's, which a reader
        # would otherwise take for a pass.
        tests.append(writer.Test("judged", writer.ERROR, "no cell could be judged"))
    return writer.lines(tests, [summary(cells, seconds)])


def cell_test(cell) -> writer.Test:
    """A cell as a KTAP test: pass; a known failure as XFAIL, its cases'
    failures with it; a fail, failing a leaf of its own when none of its
    cases does (news: "as-declared"); no verdict as ERROR (TIMEOUT) down
    to each case not judged; not judged as SKIP, its cases too."""
    result = getattr(cell, "result", None)
    timed_out = bool(result is not None and result.timed_out)
    no_verdict = writer.TIMEOUT if timed_out else writer.ERROR
    status = {PASS: writer.PASS, KNOWN: writer.XFAIL, FAIL: writer.FAIL, NO_VERDICT: no_verdict,
              NOT_JUDGED: writer.SKIP}.get(cell.verdict, writer.ERROR)
    subtests = case_tests(result, no_verdict) if result is not None else []
    if status in (writer.XFAIL, writer.SKIP):
        # What its cases show is what the cell is: known, or not judged.
        for test in subtests:
            if test.fails:
                test.status = status
    elif status not in writer.FAILING:
        for test in subtests:
            if test.fails:
                # A passing cell over a case that fails is a fault of the
                # matrix's judging, never written as a pass.
                status = writer.FAIL
    if status in writer.FAILING and subtests and not any(test.fails for test in subtests):
        subtests.append(writer.Test("as-declared" if is_news(cell) else "verdict", status, cell.reason))
    diagnostics = []
    if cell.reason and status not in (writer.XFAIL, writer.SKIP):
        diagnostics.append(f"{cell.verdict}: {cell.reason}")
    if cell.note:
        diagnostics.append(cell.note)
    return writer.Test(cell.name, status, cell.reason if status != writer.FAIL else "", diagnostics, subtests)


def case_tests(result, no_verdict: str) -> list[writer.Test]:
    """A result's cases as KTAP tests, what each printed on its
    diagnostic lines; a runtime's containment as a test of its own."""
    tests = []
    outcomes = {"ok": writer.PASS, "not ok": writer.FAIL, "skip": writer.SKIP, "not run": no_verdict}
    for case in result.cases:
        diagnostics = [f"[{case.name}] {case.argv}"] if case.argv else []
        diagnostics += [f"stdout: {line}" for line in case.out] + [f"stderr: {line}" for line in case.err]
        if case.end:
            diagnostics.append(f"ended: {case.end}")
        if case.outcome == "not ok":
            # As check-kernel's text says it: what happened, then what should have.
            row = next((row for row in cases.CASES if row.name == case.name), None)
            diagnostics.append(row.outcome(case.reason) if row else f"{case.name}: {case.reason}")
        tests.append(writer.Test(case.name, outcomes[case.outcome], case.reason, diagnostics))
    if hasattr(result, "left") and result.cases:
        left = "; ".join(result.left)
        if result.verdict == NO_VERDICT:
            tests.append(writer.Test("nothing-left", no_verdict, result.reason))
        else:
            tests.append(writer.Test("nothing-left", writer.FAIL if left else writer.PASS, left))
    return tests


# The run as one page: no script, no external fetch. Each cell shows its
# verdict, its time and why (the reason or the note, whole on hover), and
# links to itself and to its log further down; the reasons the text output
# ends with follow the grids, then the notes, then the logs.

# Each kind a cell is drawn as (drawn_as): a news cell is a failure, and
# drawn as one, striped.
COLOURS = {PASS: "#b7e4b0", KNOWN: "#ffbf00", NEWS: "#f4a6a6", FAIL: "#f4a6a6", NO_VERDICT: "#d8c8ee", NOT_JUDGED: "#dddddd"}
NEWS_STRIPE = "#d46a6a"
MEANINGS = {PASS: "the check passed", KNOWN: "a failure that the runtime's declaration expects",
            NEWS: "a known failure that passed, one of the failures: its declaration is out of date", FAIL: "the check came out otherwise",
            NO_VERDICT: "the check did not end with a verdict", NOT_JUDGED: "the cell cannot be judged here"}
STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; } h3 { font-size: 1em; margin: 1em 0 0.2em; }
.grid { max-width: 100%; overflow-x: auto; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; white-space: nowrap; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
.cell { min-width: 7em; max-width: 16em; white-space: normal; }
td.builds { white-space: normal; min-width: 26em; max-width: 38em; }
div.cell { display: inline-block; vertical-align: top; border: 1px solid #999; padding: 0.1em 0.4em; margin: 0.1em; min-width: 0; max-width: none; white-space: nowrap; }
.cell a.verdict { color: inherit; font-weight: bold; text-decoration: none; }
.cell a.log { font-size: 12px; }
.why { font-size: 12px; white-space: normal; overflow-wrap: anywhere; display: -webkit-box; -webkit-line-clamp: 4; -webkit-box-orient: vertical; overflow: hidden; }
td.why { display: table-cell; min-width: 16em; max-width: 30em; }
td.blank { color: #555; max-width: 12em; }
pre { font-size: 12px; white-space: pre-wrap; max-width: 80em; max-height: 30em; overflow: auto; background: #f6f6f6; padding: 0.4em; }
:target { outline: 3px solid #222; outline-offset: -3px; }
""" + "".join(f".{verdict.replace(' ', '-')} {{ background: {colour}; }}\n" for verdict, colour in COLOURS.items() if verdict != NEWS) + (
    f".{NEWS}, .cell.{NEWS} {{ background: repeating-linear-gradient(135deg, {COLOURS[NEWS]} 0 8px, {NEWS_STRIPE} 8px 11px); }}\n") + """.legend span { padding: 0.1em 0.6em; margin-right: 0.5em; border: 1px solid #999; }
mark.again { background: #553300; color: #fff; padding: 0 0.3em; font-size: 0.8em; }
.changed { outline: 3px solid #3355cc; outline-offset: -3px; }
mark.change { background: #3355cc; color: #fff; padding: 0 0.3em; font-size: 0.8em; }
"""


def _css_class(verdict: str) -> str:
    return verdict.replace(" ", "-")


def drawn_as(cell) -> str:
    """What a cell is drawn as: its verdict, or news, a failure of its own
    kind (counted among the failures, as its verdict is)."""
    return NEWS if is_news(cell) else cell.verdict


def legend(cells: list) -> list[tuple[str, str, int]]:
    """Each kind a cell is drawn as, what it means and how many cells are:
    the page's colours and its counts, from the same cells."""
    drawn = [drawn_as(cell) for cell in cells]
    return [(kind, meaning, drawn.count(kind)) for kind, meaning in MEANINGS.items()]


def booted_again(cell) -> str:
    """Why a judged cell's first boot did not count, where it did not (a
    kernel that panicked, then passed on its second boot)."""
    result = getattr(cell, "result", None)
    return result.booted_again if result is not None and cell.judged else ""


def _anchor(cell) -> str:
    return re.sub(r"[^A-Za-z0-9._-]", "_", f"{cell.release}-{cell.guest.name}-{cell.version}-{cell.build.name}")


def _log(cell) -> list[str]:
    return cell.subtests or cell.output


def _why(cell) -> str:
    """What a cell's reader should know first: its reason, or its note."""
    return " ".join(part for part in (cell.reason, f"({cell.note})" if cell.reason and cell.note else cell.note) if part)


def _cell_html(cell, tag: str = "td", build: bool = False, why: bool = True) -> str:
    """A cell: its word linked to itself, its time, a link to its log,
    and why (or, with WHY false, why on hover only)."""
    anchor = html.escape(_anchor(cell))
    change = getattr(cell, "change", "")  # since the run compared with
    classes = f"cell {_css_class(cell.verdict)}" + (f" {NEWS}" if is_news(cell) else "") + (" changed" if change else "") + (
        " again" if booted_again(cell) else "")
    hover = f"{cell.name}: {label(cell)}, {cell.seconds:.1f} s" + (f": {_why(cell)}" if _why(cell) else "")
    parts = [f"<b>{html.escape(cell.build.name)}</b> "] if build else []
    parts.append(f"<a class=\"verdict\" href=\"#{anchor}\">{html.escape(label(cell))}</a> <small>{cell.seconds:.1f} s</small>")
    if booted_again(cell):
        parts.append(f" <mark class=\"again\" title=\"{html.escape(booted_again(cell))}\">booted again</mark>")
    if change:
        parts.append(f" <mark class=\"change\">{html.escape(change)}</mark>")
    if _log(cell) or booted_again(cell):
        parts.append(f" <a class=\"log\" href=\"#{anchor}-log\">log</a>")
    if why and _why(cell):
        parts.append(f"<div class=\"why\">{html.escape(_why(cell))}</div>")
    return (f"<{tag} class=\"{classes}\" id=\"{anchor}\" data-verdict=\"{html.escape(cell.verdict)}\" "
            f"title=\"{html.escape(hover)}\">{''.join(parts)}</{tag}>")


def _blank_html(version: str, build: str, row: dict) -> str:
    """A build a row's kernel is not judged with, said where it would be."""
    judged = ", ".join(row)
    title = f"{version} has no {build} cell: it is judged with {judged} only, as its declaration names"
    return f"<td class=\"blank\" title=\"{html.escape(title)}\"><span class=\"why\">judged with {html.escape(judged)} only</span></td>"


def _guest_html(guest: str, rows: dict) -> list[str]:
    builds = builds_of(rows)
    parts = [f"<h2 class=\"guest\" id=\"guest-{html.escape(guest)}\">{html.escape(guest)} guest</h2>",
             f"<div class=\"grid\"><table class=\"guest\" data-guest=\"{html.escape(guest)}\"><thead><tr><th>release</th><th>kernel</th><th>package</th>"
             + "".join(f"<th>{html.escape(b)}</th>" for b in builds) + "</tr></thead><tbody>"]
    for (release, _, version), row in rows.items():
        package = next(iter(row.values())).package_version
        parts.append(f"<tr><th>{html.escape(release)}</th><th>{html.escape(version)}</th><td>{html.escape(package)}</td>"
                     + "".join(_cell_html(row[b]) if b in row else _blank_html(version, b, row) for b in builds) + "</tr>")
    parts.append("</tbody></table></div>")
    return parts


def _runtimes_html(host: str, runtimes: dict[tuple[str, str], list]) -> list[str]:
    """A row per runtime: its package, a cell for each build it runs, and
    why, once for the builds that share it."""
    parts = [f"<h2 class=\"runtimes\" id=\"runtimes-{html.escape(host)}\">runtimes on the {html.escape(host)} host</h2>",
             "<div class=\"grid\"><table class=\"runtimes\"><thead><tr><th>runtime</th><th>package</th><th>builds</th><th>why</th></tr></thead><tbody>"]
    for (name, package), row in runtimes.items():
        said: dict[str, list[str]] = {}
        for cell in row:
            if _why(cell):
                said.setdefault(_why(cell), []).append(cell.build.name)
        whys = [f"{', '.join(builds)}: {why}" if len(row) > 1 and len(builds) < len(row) else why for why, builds in said.items()]
        parts.append(f"<tr><th>{html.escape(name)}</th><td>{html.escape(package)}</td><td class=\"builds\">"
                     + "".join(_cell_html(cell, "div", build=True, why=False) for cell in row)
                     + "</td><td class=\"why\">" + "<br>".join(html.escape(w) for w in whys) + "</td></tr>")
    parts.append("</tbody></table></div>")
    return parts


def _log_html(cell) -> str:
    anchor = html.escape(_anchor(cell))
    where = f"{cell.release} {cell.guest.name} {cell.version} {cell.package_version}".strip()
    said = "".join(f"<p>{html.escape(text)}</p>" for text in (cell.reason, cell.note) if text)
    first = ""
    if booted_again(cell):
        # The judged boot's log does not hold it: the first boot's end,
        # its panic and trace, as the result kept them.
        first = (f"<p class=\"again\">The first boot did not count ({html.escape(booted_again(cell))}); its console ended:</p>"
                 f"<pre class=\"first-boot\">{html.escape(chr(10).join(cell.result.first_boot))}</pre>")
    return (f"<section class=\"log\" id=\"{anchor}-log\"><h3><a href=\"#{anchor}\">{html.escape(cell.name)}</a>: "
            f"{html.escape(label(cell))}, {cell.seconds:.1f} s</h3><p><small>{html.escape(where)}, {html.escape(cell.build.name)} build</small></p>"
            f"{said}{first}<pre>{html.escape(chr(10).join(_log(cell)))}</pre></section>")


def page(cells: list, seconds: float, notes: list[str], title: str = "kernel-matrix", since: str = "",
         changes: tuple[str, ...] = ()) -> str:
    """The whole run as one self-contained HTML document; SINCE is what the
    closing line says of the run compared with, CHANGES its block."""
    parts = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
             f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>",
             f"<h1>{html.escape(title)}</h1>", f"<p id=\"summary\">{html.escape(summary(cells, seconds) + since)}</p>",
             "<p class=\"legend\">" + " ".join(f"<span class=\"{_css_class(kind)}\" title=\"{html.escape(meaning)}\">{kind}: {count}</span>"
                                                for kind, meaning, count in legend(cells)) + "</p>"]
    for guest, rows in by_guest([c for c in cells if not is_runtime(c)]).items():
        parts += _guest_html(guest, rows)
    for host, runtimes in runtimes_by_host(cells).items():
        parts += _runtimes_html(host, runtimes)
    if changes:
        parts.append(f"<h2 id=\"changes\">{html.escape(changes[0].rstrip(':'))}</h2><ul class=\"changes\">"
                     + "".join(f"<li>{html.escape(line.strip())}</li>" for line in changes[1:]) + "</ul>")
    groups = reason_groups(cells)
    if groups:
        parts.append("<h2 id=\"reasons\">Why</h2><ul class=\"reasons\">"
                     + "".join(f"<li><a href=\"#{html.escape(_anchor(row[0]))}\">{html.escape(line)}</a></li>" for line, row in groups) + "</ul>")
    if notes:
        parts.append("<h2 id=\"notes\">Notes</h2><ul class=\"notes\">" + "".join(f"<li>{html.escape(n)}</li>" for n in notes) + "</ul>")
    logged = [cell for cell in cells if _log(cell) or booted_again(cell)]
    if logged:
        parts.append("<h2 id=\"logs\">Logs</h2>")
        parts += [_log_html(cell) for cell in logged]
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


class Progress:
    """Where a run's progress goes: each finished cell's line on OUT, the
    notes on STREAM (standard error), and the downloads under way. On a
    terminal, one status line (each package and its bytes) redrawn
    beneath the cells' lines; on a pipe, a line for each download that
    ended, and nothing in between."""

    REDRAWS_A_SECOND = 5

    def __init__(self, tool: str, stream, terminal: bool, out=None) -> None:
        self.tool, self.stream, self.terminal = tool, stream, terminal
        self.out = stream if out is None else out
        self._lock = threading.Lock()
        self._running: dict[str, tuple[int, int | None]] = {}
        self._drawn = False
        self._last = 0.0

    @staticmethod
    def name_of(url: str) -> str:
        """A package's file name, or an index's path under dists/."""
        if "/dists/" not in url:
            return url.rsplit("/", 1)[-1]
        return re.sub(r"/by-hash/SHA256/[0-9a-f]+$", "/Packages", url.split("/dists/", 1)[1])

    def download(self, url: str, got: int, size: int | None, ended: bool | None) -> None:
        name = self.name_of(url)
        with self._lock:
            if ended is None:
                started = name not in self._running
                self._running[name] = (got, size)
                # A download that starts is shown at once; then a few
                # times a second.
                if self.terminal and (started or time.monotonic() - self._last >= 1 / self.REDRAWS_A_SECOND):
                    self._draw()
                return
            self._running.pop(name, None)
            if ended:
                self._clear()
                print(f"{self.tool}: downloaded {name} ({megabytes(got)})", file=self.stream, flush=True)
            self._draw()

    def print(self, text: str, stream) -> None:
        """A line of the output, above the status line."""
        with self._lock:
            self._clear()
            print(text, file=stream, flush=True)
            self._draw()

    def cell(self, cell) -> None:
        """A finished cell's line: what it quotes (a runtime's words, a
        package's) cannot act on the terminal."""
        self.print(printable(cell_line(cell)), self.out)

    def note(self, text: str) -> None:
        """A note of the run, TOOL: TEXT on standard error."""
        with self._lock:
            self._clear()
            say(text)
            self._draw()

    def _clear(self) -> None:
        if self._drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self._drawn = False

    def _draw(self) -> None:
        if not self.terminal or not self._running:
            self._clear()
            return
        width = shutil.get_terminal_size((WIDTH, 24)).columns - 1
        parts = [f"{name} {megabytes(got)}" + (f" of {megabytes(size)}" if size else "") for name, (got, size) in self._running.items()]
        text = _shortened(f"{self.tool}: downloading " + ", ".join(parts), width)
        self.stream.write("\r\x1b[K" + text)
        self.stream.flush()
        self._drawn = True
        self._last = time.monotonic()

    def close(self) -> None:
        with self._lock:
            self._running.clear()
            self._clear()


def megabytes(count: int) -> str:
    """A download's bytes, in kB below a megabyte."""
    return f"{count / 1e6:.1f} MB" if count >= 1e6 else f"{count / 1e3:.1f} kB"
