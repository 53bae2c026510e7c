"""Planning a run of kernel-matrix: each declared kernel the request's
filters keep found in the archive and fetched, each build's program built,
and the cells that judge them handed on as each kernel's plan ends (a few
plans at once), before any is judged."""
from __future__ import annotations

import functools
import os
import queue
import threading
from collections.abc import Iterator
from pathlib import Path

from ..make import programs
from ..debian import archive as archive_module
from ..debian.archive import Archive
from ..debian.base import Absent, ArchiveError, Stopped
from ..debian.cache import Kernel
from ..debian.layouts import Version, choose, source_of
from ..guests import Build, DebianKernel, Guest, all_guests, host_guest
from ..process.errors import NoVerdict
from . import runtime_cells
from .cell import NO_VERDICT, NOT_JUDGED, Cell, build_failure
from .request import Selection, Unavailable

PLANS_AT_ONCE = 8  # downloads are limited further inside the archive


class Once:
    """Computes each key's value once, however many threads ask for it."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._slots: dict = {}

    def get(self, key, compute):
        with self._lock:
            slot = self._slots.setdefault(key, {"lock": threading.Lock()})
        with slot["lock"]:
            if "value" not in slot and "error" not in slot:
                try:
                    slot["value"] = compute()
                except Exception as error:  # kept and raised to every caller
                    slot["error"] = error
        if "error" in slot:
            raise slot["error"]
        return slot["value"]


# The static builds of the program.


class Programs:
    """Each build's program, built once per run (programs.program, which
    takes turns with other runs on the build's lock) before any cell of
    it; a build that fails is each of its cells' reason."""

    def __init__(self) -> None:
        self._once = Once()

    def get(self, build: Build) -> Path:
        return self._once.get(build.name, lambda: programs.program(build, quiet=True))


# The cells.


class Planner:
    """Finds each declared kernel in the archive, fetches it, and hands
    back the cells that judge it."""

    def __init__(self, archive: Archive, programs: Programs, timeout: int) -> None:
        self.archive = archive
        self.programs = programs
        self.timeout = timeout
        self._stanzas = Once()
        self._kernels = Once()
        self.modules_used = False  # every kernel's modules go into LAVA ramdisks
        self.wanted = lambda build: True  # which builds the run judges
        self._lacking: set[tuple[str, str]] = set()
        self._lacking_lock = threading.Lock()

    def stanzas(self, release: str, arch: str) -> list[dict[str, str]]:
        """The linux-image stanzas of a release's suites for one Debian
        architecture; raises ArchiveError when the release does not serve
        it."""
        return self._stanzas.get((release, arch), lambda: self.archive.kernel_stanzas(release, arch))

    def kernel(self, stanza: dict[str, str], modules: bool, stanzas: list[dict[str, str]]) -> Kernel:
        """The unpacked kernel, its modules too when a guest or a LAVA
        ramdisk loads them."""
        modules = modules or self.modules_used
        key = (stanza["Package"], stanza["Version"], stanza.get("Architecture"), modules)
        return self._kernels.get(key, lambda: self.archive.fetch_kernel(stanza, modules, stanzas))

    def debian_cells(self, guest: Guest, declared: DebianKernel, release: str) -> list[Cell]:
        builds = [b for b in guest.builds if (declared.builds is None or b.name in declared.builds) and self.wanted(b)]
        flavour = declared.meta.removeprefix("linux-image-")

        def unjudged(reason: str, version: str = flavour, package_version: str = "", verdict: str = NOT_JUDGED) -> list[Cell]:
            return [Cell(release, version, b, guest, package_version, verdict=verdict, reason=reason, flavour=flavour) for b in builds]

        try:
            stanzas = self.stanzas(release, declared.debian_arch)
            choices = choose(stanzas, declared.meta, release)
        except Absent as error:
            text = str(error)
            if text == f"{release}'s archive has no {declared.debian_arch}":
                return self.lacking(guest, release, text, builds)
            if not text.startswith("no "):
                return unjudged(text)
            under = archive_module.RESOLVED_FROM.get(release)
            return unjudged(f"{release} has no {declared.meta} for {declared.debian_arch}" + (f" (it holds only what is newer than {under})" if under else ""))
        except ArchiveError as error:
            return unjudged(str(error), verdict=NO_VERDICT)
        cells: list[Cell] = []
        starts: list[tuple[int, str]] = []  # where each series's cells start, and its flavour
        for choice in choices:
            starts.append((len(cells), choice.meta.removeprefix("linux-image-")))
            if not choice.candidates:
                cells += unjudged(f"{choice.meta} {choice.meta_version} names a kernel that no suite of {release} lists", f"{choice.series}-{flavour}", choice.meta_version)
                continue
            newest = choice.candidates[0]
            failed = {}
            for build in builds:
                try:
                    self.programs.get(build)
                except NoVerdict as error:
                    failed[build.name] = build_failure(error)
            if len(failed) == len(builds):
                # No build to judge it with: not worth its download.
                cells += [Cell(release, newest["Package"].removeprefix("linux-image-"), b, guest, newest["Version"], verdict=NO_VERDICT, reason=failed[b.name]) for b in builds]
                continue
            kernel, errors, absent = None, [], True
            for stanza in choice.candidates:
                try:
                    kernel = self.kernel(stanza, bool(guest.modules), stanzas)
                    break
                except ArchiveError as error:
                    errors.append(f"{stanza['Package']} {stanza['Version']}: {error}")
                    absent = absent and isinstance(error, Absent)
            if kernel is None:
                cells += unjudged("; ".join(errors), newest["Package"].removeprefix("linux-image-"), newest["Version"], NOT_JUDGED if absent else NO_VERDICT)
                continue
            note = f"{'; '.join(errors)}; judged {kernel.package} {kernel.version}, the newest that downloads" if errors else ""
            for build in builds:
                cell = Cell(release, kernel.release, build, guest, kernel.version, kernel, note=note, source=source_of(stanza))
                if build.name in failed:
                    cell.verdict, cell.reason = NO_VERDICT, failed[build.name]
                cells.append(cell)
        for (start, series), (end, _) in zip(starts, starts[1:] + [(len(cells), "")]):
            for cell in cells[start:end]:
                cell.flavour = series
        return cells

    def lacking(self, guest: Guest, release: str, reason: str, builds: list[Build]) -> list[Cell]:
        """One cell, not judged, for a guest whose architecture the release
        lacks, however many kernels and builds it declares: the first plan
        of the guest in that release that finds it out says it."""
        with self._lacking_lock:
            if not builds or (release, guest.name) in self._lacking:
                return []
            self._lacking.add((release, guest.name))
        return [Cell(release, "-", builds[0], guest, verdict=NOT_JUDGED, reason=reason, flavour="-")]

    def host_cells(self) -> list[Cell]:
        machine = os.uname().machine
        guest = host_guest(machine)
        if guest is None:
            return []
        cells = []
        for build in filter(self.wanted, guest.builds):
            cell = Cell("host", os.uname().release, build, guest)
            try:
                self.programs.get(build)
            except NoVerdict as error:
                cell.verdict, cell.reason = NO_VERDICT, build_failure(error)
            cells.append(cell)
        return cells


def selected_plans(planner: Planner, selection: Selection) -> list:
    """A task for each (guest, kernel, release) the selection keeps, and
    the host's; each gives its cells."""
    planner.wanted = selection.build
    plans = []
    host = host_guest(os.uname().machine)
    if selection.release("host") and host is not None and selection.guest(host):
        plans.append(lambda: planner.host_cells())
    if selection.release(runtime_cells.RELEASE) and host is not None and selection.guest(host):
        plans.append(lambda: runtime_cells.cells(planner.programs, selection.build))
    for guest in filter(selection.guest, all_guests()):
        for declared in guest.kernels:
            judged_with = [b for b in guest.builds if declared.builds is None or b.name in declared.builds]
            if not any(map(selection.build, judged_with)):
                continue  # no build the run judges: nothing to download
            for release in filter(selection.release, declared.releases):
                plans.append(functools.partial(planner.debian_cells, guest, declared, release))
    return plans


def planned(plans: list) -> Iterator[list[Cell]]:
    """Runs the PLANS a few at once and gives each one's cells as it ends;
    raises Unavailable when a plan failed otherwise than by a stop."""
    pending: queue.Queue = queue.Queue()
    for task in plans:
        pending.put(task)
    done: queue.Queue = queue.Queue()

    def planning() -> None:
        while True:
            try:
                task = pending.get_nowait()
            except queue.Empty:
                return
            try:
                done.put(task())
            except Stopped:
                pass
            except Exception as error:  # reported as the run's own failure
                done.put(error)

    for _ in range(min(len(plans), PLANS_AT_ONCE)):
        threading.Thread(target=planning, daemon=True).start()
    for _ in plans:
        got = done.get()
        if isinstance(got, Exception):
            raise Unavailable(f"could not plan the cells: {type(got).__name__}: {got}")
        yield got


def wanted_releases() -> tuple[str, ...]:
    """The releases the declarations ask for, and this machine's own."""
    releases = [r for g in all_guests() for k in g.kernels for r in k.releases]
    try:
        for line in Path("/etc/os-release").read_text().splitlines():
            if line.startswith("VERSION_CODENAME="):
                releases.append(line.split("=", 1)[1].strip('"'))
    except OSError:
        pass
    return tuple(dict.fromkeys(r for r in releases if r))


def cell_order():
    """Host first, then by release as declared, guest, kernel version and
    build as declared."""
    releases: list[str] = ["host", runtime_cells.RELEASE]
    builds: list[str] = []
    for guest in all_guests():
        builds += [b.name for b in guest.builds]
        for declared in guest.kernels:
            releases += [r for r in declared.releases if r not in releases]
    return lambda c: (releases.index(c.release) if c.release in releases else len(releases), c.guest.name, Version(c.package_version or "0"), c.version, builds.index(c.build.name))
