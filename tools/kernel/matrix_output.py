"""What kernel-matrix prints: a line per cell, a table of kernel by build
for each guest (within 100 columns), the reasons, its closing line, KTAP,
and the run as one HTML page. A cell is anything with matrix.Cell's
fields."""
from __future__ import annotations

import html
import re
import shutil
import threading
import time


PASS, FAIL, NO_VERDICT, NOT_JUDGED = "pass", "fail", "no verdict", "not judged"
VERDICTS = (PASS, FAIL, NO_VERDICT, NOT_JUDGED)
WIDTH = 100  # the table's columns at most


def cell_line(cell) -> str:
    version = f"{cell.version} ({cell.package_version})" if cell.package_version else cell.version
    line = f"{cell.release:<9} {version:<48} {cell.guest.name:<8} {cell.build.name:<8} {cell.verdict:<10} {cell.seconds:6.1f} s"
    if cell.reason:
        line += f": {cell.reason}"
    if cell.note:
        line += f" ({cell.note})"
    return line


def by_guest(cells: list) -> dict[str, dict[tuple[str, str, str], dict[str, object]]]:
    """Each guest's rows in the cells' order, each row's cells by build."""
    guests: dict[str, dict[tuple[str, str, str], dict[str, object]]] = {}
    for cell in cells:
        guests.setdefault(cell.guest.name, {}).setdefault(cell.row, {})[cell.build.name] = cell
    return guests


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
    builds that do not fit beside the others in a table after it."""
    lines: list[str] = []
    for guest, all_rows in by_guest(cells).items():
        release_width = max(len("release"), *(len(release) for release, _, _ in all_rows))
        for number, builds in enumerate(_build_groups(builds_of(all_rows), release_width)):
            rows = {key: row for key, row in all_rows.items() if any(b in row for b in builds)}
            widths = [max(len(b), len(NOT_JUDGED)) for b in builds]
            # Whatever is left of the 100 columns is the kernel's.
            room = WIDTH - 4 - release_width - 3 - sum(w + 3 for w in widths)
            kernel_width = min(room, max(len("kernel"), *(len(v) for _, _, v in rows)))
            if lines:
                lines.append("")
            lines.append(f"{guest} guest:" if number == 0 else f"{guest} guest, more builds:")
            lines.append("| " + " | ".join(["release".ljust(release_width), "kernel".ljust(kernel_width)] + [b.ljust(w) for b, w in zip(builds, widths)]) + " |")
            lines.append("|" + "|".join("-" * (w + 2) for w in [release_width, kernel_width] + widths) + "|")
            for (release, _, version), row in rows.items():
                values = [row[b].verdict if b in row else "" for b in builds]
                fields = [release.ljust(release_width), _shortened(version, kernel_width).ljust(kernel_width)]
                lines.append("| " + " | ".join(fields + [v.ljust(w) for v, w in zip(values, widths)]) + " |")
    return lines


def reasons(cells: list) -> list[str]:
    """Why each row's cells went without a verdict or were not judged."""
    grouped: dict[tuple, list[str]] = {}
    for cell in cells:
        if cell.reason:
            grouped.setdefault((cell.verdict, cell.release, cell.guest.name, cell.version, cell.reason), []).append(cell.build.name)
    return [f"{verdict}: {release} {arch} {version} ({', '.join(builds)}): {reason}" for (verdict, release, arch, version, reason), builds in grouped.items()]


def counts(cells: list) -> dict[str, int]:
    return {verdict: sum(c.verdict == verdict for c in cells) for verdict in VERDICTS}


def summary(cells: list, seconds: float) -> str:
    counted = counts(cells)
    slowest = max([c.seconds for c in cells if c.verdict != NOT_JUDGED] or [0.0])
    return (f"{counted[PASS]} passed, {counted[FAIL]} failed, {counted[NO_VERDICT]} no verdict, "
            f"{counted[NOT_JUDGED]} not judged in {seconds:.1f} s (slowest cell {slowest:.1f} s)")


def ktap(cells: list, seconds: float) -> list[str]:
    lines = ["KTAP version 1", f"1..{len(cells)}"]
    for number, cell in enumerate(cells, 1):
        # One level of nesting is two spaces in KTAP (four in TAP 14).
        lines += ["  " + line if line else "" for line in cell.subtests]
        name = cell.name.replace("#", "_")
        if cell.verdict == NOT_JUDGED:
            lines.append(f"ok {number} {name} # SKIP {cell.reason}")
            continue
        if cell.reason:
            lines.append(f"# {cell.verdict}: {cell.reason}")
        if cell.note:
            lines.append(f"# {cell.note}")
        lines.append(f"{'ok' if cell.verdict == PASS else 'not ok'} {number} {name}")
    lines.append("# " + summary(cells, seconds))
    return lines


# The run as one page: no script, no external fetch; each cell's reason
# and guest log open with a click on the cell (details/summary).

COLOURS = {PASS: "#b7e4b0", FAIL: "#f4a6a6", NO_VERDICT: "#f7d38b", NOT_JUDGED: "#dddddd"}
STYLE = """
body { font: 14px/1.4 sans-serif; margin: 1.5em; color: #111; }
h1 { font-size: 1.3em; } h2 { font-size: 1.1em; margin-top: 1.5em; }
table { border-collapse: collapse; }
th, td { border: 1px solid #999; white-space: nowrap; padding: 0.2em 0.5em; text-align: left; vertical-align: top; }
summary { cursor: pointer; font-weight: bold; }
td details p { white-space: normal; min-width: 20em; }
pre { font-size: 12px; white-space: pre-wrap; max-width: 60em; max-height: 30em; overflow: auto; background: #fff; padding: 0.4em; }
""" + "".join(f"td.{verdict.replace(' ', '-')} {{ background: {colour}; }}\n" for verdict, colour in COLOURS.items()) + """.legend span { padding: 0.1em 0.6em; margin-right: 0.5em; border: 1px solid #999; }
"""


def _css_class(verdict: str) -> str:
    return verdict.replace(" ", "-")


def _cell_html(cell) -> str:
    said = [f"<p class=\"reason\">{html.escape(cell.reason)}</p>"] if cell.reason else []
    said += [f"<p class=\"note\">{html.escape(cell.note)}</p>"] if cell.note else []
    log = cell.subtests or cell.output
    if log:
        said.append(f"<pre class=\"log\">{html.escape(chr(10).join(log))}</pre>")
    if not said:
        said.append("<p>nothing more was said</p>")
    where = f"{cell.release} {cell.guest.name} {cell.version} {cell.package_version}".strip()
    return (f"<td class=\"{_css_class(cell.verdict)}\" id=\"{html.escape(_anchor(cell))}\">"
            f"<details><summary>{html.escape(cell.verdict)} <small>{cell.seconds:.1f} s</small></summary>"
            f"<p><small>{html.escape(where)}, {html.escape(cell.build.name)} build</small></p>{''.join(said)}</details></td>")


def _anchor(cell) -> str:
    return re.sub(r"[^A-Za-z0-9._-]", "_", f"{cell.release}-{cell.guest.name}-{cell.version}-{cell.build.name}")


def page(cells: list, seconds: float, notes: list[str], title: str = "kernel-matrix") -> str:
    """The whole run as one self-contained HTML document."""
    parts = ["<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
             f"<title>{html.escape(title)}</title><style>{STYLE}</style></head><body>",
             f"<h1>{html.escape(title)}</h1>", f"<p id=\"summary\">{html.escape(summary(cells, seconds))}</p>",
             "<p class=\"legend\">" + " ".join(f"<span style=\"background: {COLOURS[v]}\">{v}</span>" for v in VERDICTS) + "</p>"]
    for guest, rows in by_guest(cells).items():
        builds = builds_of(rows)
        parts.append(f"<h2 class=\"guest\">{html.escape(guest)} guest</h2>")
        parts.append(f"<table class=\"guest\" data-guest=\"{html.escape(guest)}\"><thead><tr><th>release</th><th>kernel</th><th>package</th>"
                     + "".join(f"<th>{html.escape(b)}</th>" for b in builds) + "</tr></thead><tbody>")
        for (release, _, version), row in rows.items():
            package = next(iter(row.values())).package_version
            parts.append(f"<tr><th>{html.escape(release)}</th><th>{html.escape(version)}</th><td>{html.escape(package)}</td>"
                         + "".join(_cell_html(row[b]) if b in row else "<td></td>" for b in builds) + "</tr>")
        parts.append("</tbody></table>")
    if notes:
        parts.append("<h2>Notes</h2><ul>" + "".join(f"<li>{html.escape(n)}</li>" for n in notes) + "</ul>")
    parts.append("</body></html>")
    return "\n".join(parts) + "\n"


class Progress:
    """The downloads under way. On a terminal, one status line (each
    package and its bytes) redrawn beneath the cells' lines; on a pipe, a
    line for each download that ended, and nothing in between."""

    REDRAWS_A_SECOND = 5

    def __init__(self, tool: str, stream, terminal: bool) -> None:
        self.tool, self.stream, self.terminal = tool, stream, terminal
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
