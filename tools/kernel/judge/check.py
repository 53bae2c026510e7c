"""Judging a kernel image of any declared guest: the program built for
the chosen build and the guest's init, packed into an initramfs, the image
booted under QEMU (or user-mode Linux), and what init reports judged into
a Judgement (result.py); the verdict is that of the deciding case
(cases.py). The kernel is found through kernels.py; writers.py's Text
and Ktap write a Judgement as check-kernel prints it; cli/check_kernel.py
is its command line."""
from __future__ import annotations

import dataclasses
import time
from pathlib import Path

from typing import Protocol

from ..boot import image, initramfs
from ..boot.channels import Boot, kernel_spoke
from ..boot.qemu import kvm_probe
from ..make import programs, tree
from ..debian import archive
from ..debian.base import ArchiveError
from .. import guests
from ..guests import Build, Guest, all_builds, all_guests, guests_running
from ..process.errors import NoVerdict, reason
from ..process.packages import need
from . import cases, report
from .kernels import (booting, choose_guest, deb_arch, fetched_package, listed, modules_root, named_as, package_arch,
                      sha256_of, unfit_config, unpacked_deb)
from .writers import CONSOLE_LINES
from .result import FAIL, NO_VERDICT, NOT_OK, NOT_RUN, OK, PASS, SKIPPED, CaseOutcome, Judged, Judgement, utc_now


@dataclasses.dataclass(frozen=True)
class CheckKernelRequest:
    """What check-kernel is asked to judge, and how: its command line as
    cli/check_kernel.py reads it."""

    kernel: str | None  # an image, a package's .deb or a package's name; None with a tree alone
    builds: tuple[str, ...] = ()  # none: the guest's own build
    timeout: int = 120
    kvm: bool = False
    modules: Path | None = None  # --modules DIR
    release: str | None = None  # a package name's release
    refresh: bool = False
    tree: str | None = None  # --tree DIR, as given: built for the guest of the first build
    config: str = "defconfig"  # a base configuration or a .config file
    fragments: tuple[str, ...] = ()  # --fragment FILE...


class Progress(Protocol):
    """Where a check's progress goes as it comes: its lines, and a
    package's download (None: not drawn)."""

    download: archive.Progress | None

    def line(self, text: str) -> None: ...


class _Said:
    """A progress sink that keeps each line for the judgements too."""

    def __init__(self, sink: Progress) -> None:
        self.sink, self.lines = sink, []  # type: tuple[Progress, list[str]]
        self.download = sink.download

    def line(self, text: str) -> None:
        self.lines.append(text)
        self.sink.line(text)


@dataclasses.dataclass(frozen=True)
class Kernel:
    """The kernel found: its image, how it is shown, the guest that boots
    it and the builds it runs there, the modules' tree for the initramfs
    and the release the image names itself."""

    path: Path
    shown: str
    guest: Guest
    builds: tuple[Build, ...]
    accel: str  # "tcg", "kvm"
    modules: Path | None
    release: str | None


@dataclasses.dataclass(frozen=True)
class Prepared:
    """What the boot takes: the initramfs, its init and each build's program in it."""

    initramfs: Path


@dataclasses.dataclass(frozen=True)
class Booted:
    """The boot that counts, how long it took, and the one before it when
    that one did not reach init."""

    boot: Boot
    seconds: float
    boots: int
    booted_again: str = ""
    first_boot: tuple[str, ...] = ()


class Unfit(NoVerdict):
    """An image whose configuration cannot run a build it is to run:
    BUILDS, as chosen once the image named its guest."""

    def __init__(self, reason: str, builds: tuple[Build, ...]) -> None:
        super().__init__(reason)
        self.builds = builds


def chosen_builds(request: CheckKernelRequest) -> tuple[Build, ...]:
    """The builds named, or for a tree the default one; none for an
    image, whose guest runs its own unless told."""
    if request.builds:
        return tuple(all_builds()[name] for name in request.builds)
    return (guests.default_build(),) if request.tree is not None else ()


def tree_guest(builds: tuple[Build, ...]) -> Guest:
    """The guest a tree is built for: the one of its first build, which
    must run the others too."""
    running = guests_running(builds[0].name)
    if len(running) != 1:
        raise NoVerdict(f"the {builds[0].name} build runs on {' and '.join(g.name for g in running)} "
                        "kernels: cannot tell which guest a tree is built for")
    guest = running[0]
    for build in builds[1:]:
        if guest not in guests_running(build.name):
            raise NoVerdict(f"a tree is built for the {guest.name} guest of the {builds[0].name} build, which runs "
                            f"{listed([b.name for b in guest.builds], 'build')}, not the {build.name} one")
    return guest


def what_the_check_needs(request: CheckKernelRequest, builds: tuple[Build, ...]) -> tuple[str, ...]:
    """What the whole check installs, as packages.need takes it, known
    before any of its work: the archive's (a package name), dpkg's (a
    .deb) or the tree's build's, and for each guest that may boot the
    kernel its boot's, its builds', its init's and the modules'. The inputs
    are checked first: nothing is installed for one that is refused. An
    image that will be refused needs nothing."""
    modules = request.modules is not None
    packaged = False
    if request.tree is not None:
        guest = tree_guest(builds)
        tree.checked_inputs(request.tree, request.config, request.fragments, guest)
        maybe, own = [guest], tree.needs(guest)
    else:
        named = request.kernel or ""
        kind = named_as(named, request.release, request.refresh)
        if kind == "package":
            package, _, arch = named.partition(":")
            try:
                arch = arch or package_arch(package)
            except ArchiveError:
                arch = ""  # apt's module comes with the install: the guards install the rest
            maybe, own, packaged = booting(arch or None, builds), archive.NEEDS, True
        elif kind == "deb":
            maybe, own, packaged = booting(deb_arch(Path(named)), builds), ("dpkg-deb=dpkg",), True
        else:
            path = Path(named)
            if image.unbootable(path) is not None:
                return ()
            try:
                maybe, own = [choose_guest(path, builds[0] if builds else None)[0]], ()
            except NoVerdict:
                return ()
    items = list(own)
    for guest in maybe:
        items += guest_needs(guest, builds or tuple(guest.builds[:1]), modules or bool(packaged and guest.modules))
    return tuple(dict.fromkeys(items))


def guest_needs(guest: Guest, builds: tuple[Build, ...], modules: bool) -> list[str]:
    """What a boot of GUEST with BUILDS takes: its emulator, each build's
    and its init's compiler, kmod when MODULES load."""
    items = list(guest.boot.needs())
    for build in (*builds, guest.init_build):
        items += programs.needs(build)
    return items + list(initramfs.NEEDS if modules else ())


def kernel_found(request: CheckKernelRequest, progress: Progress, work: Path, subject: Judged) -> Kernel:
    """The kernel the request names (a tree built, a package fetched, a
    .deb unpacked, an image read), the guest that boots it and the builds
    it runs, each refused when it cannot be judged; SUBJECT told what it is."""
    builds = chosen_builds(request)
    packaged_modules = None
    if request.tree is not None:
        guest = tree_guest(builds)
        # The tree's build of the image for the guest, in the cache.
        subject.tree, subject.config = str(Path(request.tree).resolve()), request.config
        path = tree.image_from_tree(request.tree, request.config, request.fragments, guest)
        shown = str(path) if request.kernel is None else request.kernel
    else:
        assert request.kernel is not None
        path, shown, packaged_modules = named_kernel(request, builds, progress, work, subject)
        unbootable = image.unbootable(path)
        if unbootable is not None:
            raise NoVerdict(f"{shown} {unbootable}")
        guest, first = choose_guest(path, builds[0] if builds else None)
        builds = (first, *builds[1:])
        for build in builds:
            if build is not first:
                choose_guest(path, build)
            refusal = unfit_config(path, guest, build)
            if refusal is not None:
                raise Unfit(f"{shown}: {refusal}", builds)
    modules = modules_root(request.modules) if request.modules else None
    if modules is None and guest.modules and packaged_modules is not None:
        modules = packaged_modules
    accel = guest.boot.accel(request.kvm)
    subject.image, subject.guest, subject.accel = shown, guest.name, accel
    subject.image_sha256 = sha256_of(path)
    # The release the image names itself, which the guest's kernel must be.
    return Kernel(path, shown, guest, builds, accel, modules, image.release(path))


def named_kernel(request: CheckKernelRequest, builds: tuple[Build, ...], progress: Progress, work: Path,
                 subject: Judged) -> tuple[Path, str, Path | None]:
    """The image that KERNEL names, how to show it, and the modules
    of its package when it came from one."""
    named = request.kernel or ""
    path = Path(named)
    kind = named_as(named, request.release, request.refresh)
    if kind == "package":
        # Its modules are unpacked and read only when a guest that
        # may boot it loads some, and --modules gives none.
        # Without a build named, the package's architecture decides.
        maybe = [g for b in builds for g in guests_running(b.name)] if builds else all_guests()
        modules = request.modules is None and any(g.modules for g in maybe)
        return fetched_package(named, request.release, work, progress, request.refresh, modules, progress.download,
                               subject)
    if kind == "deb":
        kernel = unpacked_deb(path, work)
        return kernel / "vmlinuz", named, kernel / "modules"
    return path, named, None


def kernel_cmdline(guest: Guest, builds: tuple[Build, ...]) -> list[str]:
    """The guest's command line for its first build, with what each other
    build needs added once."""
    line = guest.cmdline(builds[0])
    extra = [word for build in builds[1:] for word in build.cmdline if word not in line]
    at = len(line) - len(guest.boot.cmdline)
    return [*line[:at], *dict.fromkeys(extra), *line[at:]]


def prepared(kernel: Kernel, work: Path) -> Prepared:
    """The initramfs for the kernel's builds (and its modules), the
    emulator's needs installed, KVM tried when asked."""
    guest = kernel.guest
    # Nothing left to install once the check's start did; this guards a
    # guest that only the fetched image named.
    need(*guest_needs(guest, kernel.builds, kernel.modules is not None))
    guest.boot.prepare()  # a private root made before the boot's time-out starts
    modules = initramfs.modules(kernel.modules, guest.modules) if kernel.modules else []
    cpio = work / "initramfs.cpio"
    init = programs.init(guest)
    built = [(build.name, programs.program(build)) for build in kernel.builds]
    try:
        initramfs.write(cpio, init, built, cases.table(tuple(b.name for b in kernel.builds)), modules)
    except OSError as error:
        raise OSError(error.errno, error.strerror, str(cpio)) from None
    if kernel.accel == "kvm":
        # Seconds, where a host's KVM cannot run the guest, rather
        # than the whole time-out.
        refused = kvm_probe(guest, kernel.path, cpio, work, kernel_cmdline(guest, kernel.builds))
        if refused is not None:
            raise NoVerdict(f"--kvm: {refused}")
    return Prepared(cpio)


def booted(kernel: Kernel, ready: Prepared, timeout: int, progress: Progress, work: Path) -> Booted:
    """The guest booted, once more when its kernel started but never ran
    init: under an emulator on a loaded machine its boot can stall or
    panic now and then."""
    guest, builds = kernel.guest, kernel.builds
    which = f"{builds[0].name} build" if len(builds) == 1 else listed([b.name for b in builds], "build")
    progress.line(f"booting {kernel.shown} ({which.removeprefix('the ')}, {kernel.accel}, time-out {timeout} s)")
    # A second boot, if any, within the time-out the user gave.
    deadline = time.monotonic() + timeout
    again, first_boot = "", ()  # type: tuple[str, tuple[str, ...]]
    for attempt in (1, 2):
        started = time.monotonic()
        boot = guest.boot.boot(guest, kernel.path, ready.initramfs, work, deadline - started,
                               kernel_cmdline(guest, builds), kernel.accel)
        short = short_of_init(boot, timeout)
        if short is None or attempt == 2 or deadline - time.monotonic() < SECOND_BOOT_AT_LEAST:
            break
        again, first_boot = short, tuple(panic_trace(boot.console))
        progress.line(f"the guest did not reach init ({short}); booting it again")
    return Booted(boot, time.monotonic() - started, attempt, again, first_boot)


def judgements(kernel: Kernel, boot: Booted, start: Judgement) -> list[Judgement]:
    """Each build's judgement of the boot, from START (what every build's
    shares: the progress lines, the time-out, what was judged)."""
    reports = report.by_build(boot.boot.results) if len(kernel.builds) > 1 else {}
    judged_builds = []
    for build in kernel.builds:
        result = dataclasses.replace(start, build=build.name, said=list(start.said), judged=dataclasses.replace(start.judged),
                                     cases=[], boots=boot.boots, booted_again=boot.booted_again,
                                     first_boot=list(boot.first_boot))
        own = dataclasses.replace(boot.boot, results=reports.get(build.name, "")) if reports else boot.boot
        judged_builds.append(judged(own, kernel.guest, boot.seconds, result, kernel.release))
    return judged_builds


@dataclasses.dataclass(frozen=True)
class Checked:
    """A check's end: one judgement per build (one, when no build was
    known), and, when it ended without a boot to judge, the error that
    ended it."""

    judgements: list[Judgement]
    error: Exception | None = None


def check_kernel(request: CheckKernelRequest, progress: Progress, work: Path) -> Checked:
    """The kernel found, prepared for, booted and judged, one step's value
    handed to the next; progress told as it comes."""
    said = _Said(progress)
    start = Judgement(NO_VERDICT, timeout=request.timeout, started=utc_now())
    builds = chosen_builds(request)
    kernel = None
    try:
        # Everything the check installs, in one call before any work.
        need(*what_the_check_needs(request, builds))
        kernel = kernel_found(request, said, work, start.judged)
        ready = prepared(kernel, work)
        boot = booted(kernel, ready, request.timeout, said, work)
        start.said = said.lines
        return Checked(judgements(kernel, boot, start))
    except Exception as error:  # noqa: BLE001 - every fault is a no verdict, said once at the top
        start.said = said.lines
        if isinstance(error, Unfit):
            builds = error.builds
        if kernel is not None:
            builds = kernel.builds
        unjudged = [no_verdict(dataclasses.replace(start, build=build.name, judged=dataclasses.replace(start.judged),
                                                   said=list(start.said), cases=[]),
                               reason(error), fault=not isinstance(error, NoVerdict)) for build in builds]
        return Checked(unjudged or [no_verdict(start, reason(error), fault=not isinstance(error, NoVerdict))], error)


def judged(booted: Boot, guest: Guest, took: float, result: Judgement, release: str | None = None) -> Judgement:
    """RESULT (its build, time-out and progress lines set) completed with
    the judging of what a boot of GUEST that took TOOK seconds left: init's
    report, the console, the emulator's log; RELEASE is the release the
    image names itself, when it names one. Reads nothing else, so that a
    saved report and console log are judged again as they were."""
    result.emulator = guest.boot.emulator
    result.seconds, result.console, result.emulator_log = took, booted.console, booted.log
    if booted.status is None:
        result.timed_out = True
        return no_verdict(result, f"the guest did not finish within {result.timeout} s")
    got = report.parse(booted.results)
    result.kernel, result.modules, result.module_errors = got.kernel, list(got.modules), list(got.module_errors)
    deciding = got.cases.get(cases.DECIDING.name)
    if deciding is None or deciding.end is None:
        panic = panic_line(booted.console)
        if panic is not None:
            return no_verdict(result, f"kernel panic: {panic}{panic_hint(panic)}")
        return no_verdict(result, f"the guest ended without a result ({result.emulator} status {booted.status})")
    ran_on = (got.kernel or "").split(" ")[0]
    other_kernel = None
    if not ran_on:
        other_kernel = "the guest's init did not name the kernel it ran on"
    elif release is not None and ran_on != release:
        other_kernel = f"the guest ran kernel {ran_on}, where the image names itself {release}"
    return decided(result, got.cases, cases.CASES, booted.console, other_kernel)


def decided(result: Judgement, reported_cases: dict[str, report.CaseResult], table: tuple[cases.Case, ...],
            console: str = "", other_kernel: str | None = None) -> Judgement:
    """RESULT completed with each case of TABLE judged as REPORTED_CASES
    give it and the verdict of the deciding case, which is among them: a
    guest's (its CONSOLE, and OTHER_KERNEL where it ran another kernel than
    the image's), or the host's own cases.

    Every case of the table reports, or there is no verdict: a guest that
    ran some cases tells nothing of the rest. A case that must fail and
    passed makes the run a fail."""
    deciding = reported_cases[cases.DECIDING.name]
    unreported: list[str] = []
    unfounded: list[str] = []
    passed: list[str] = []
    wrong: list[str] = []
    for case in table:
        reported = reported_cases.get(case.name)
        if reported is None or reported.end is None:
            unreported.append(case.name)
            reported = reported or report.CaseResult(case.name, "")
            result.cases.append(CaseOutcome(case.name, NOT_RUN, "", reported.argv, list(reported.out), list(reported.err)))
            continue
        problem = case.judge(reported)
        if reported.skipped is not None:
            outcome, why = SKIPPED, reported.skipped
            if not case.setup:
                unfounded.append(f"{case.name} ({reported.skipped})")
        else:
            outcome, why = (OK, "") if problem is None else (NOT_OK, problem)
            if case.passed_instead is not None and case.passed_instead(reported):
                passed.append(f"{case.name} {why}")
            elif outcome == NOT_OK and not case.decides:
                wrong.append(f"{case.name}: {why}")
        result.cases.append(CaseOutcome(case.name, outcome, why, reported.argv, list(reported.out),
                                        list(reported.err), reported.end))
    if other_kernel is not None:
        return no_verdict(result, other_kernel)
    unfinished = cases.unfinished(deciding)
    if unfinished is not None:
        return no_verdict(result, unfinished)
    if unreported:
        panic = panic_line(console)
        if panic is not None:
            return no_verdict(result, f"kernel panic: {panic}{panic_hint(panic)}")
        return no_verdict(result, f"the guest's init did not report {len(unreported)} of the {len(table)} cases "
                                  f"it was given: {', '.join(unreported)}")
    if unfounded:
        return no_verdict(result, f"the guest's init skipped {', '.join(unfounded)}: a case with no steps needs nothing "
                                  "of the kernel to be skipped for")
    problem = cases.DECIDING.judge(deciding)
    if problem is not None:
        lost = "; the trace link was lost at the exec" if cases.lost_link(deciding) else ""
        result.verdict, result.reason = FAIL, f"{cases.DECIDING.name}: {problem}{lost}"
    elif passed:
        result.verdict, result.reason = FAIL, "the check " + cases.passed_instead(passed)
    elif wrong:
        result.verdict, result.reason = FAIL, "the check " + cases.came_out_otherwise(wrong)
    else:
        result.verdict, result.reason = PASS, ""
    return result


def no_verdict(result: Judgement, reason: str, fault: bool = False,
               table: tuple[cases.Case, ...] = cases.CASES) -> Judgement:
    """RESULT as no verdict for REASON: each case not judged is so for it,
    and with none judged, each of TABLE."""
    result.verdict, result.reason, result.fault = NO_VERDICT, reason, fault
    if not result.cases:
        result.cases = [CaseOutcome(case.name, NOT_RUN) for case in table]
    for outcome in result.cases:
        if outcome.outcome == NOT_RUN:
            outcome.reason = reason
    return result


# What a second boot needs left of the time-out to be worth starting.
SECOND_BOOT_AT_LEAST = 10


def short_of_init(result: Boot, timeout: int) -> str | None:
    """How a guest whose kernel started (it logged its first line) ended
    before init reported anything; None when init reported, or the kernel
    never said a word of its own (an image that cannot start, or a host
    that cannot run it, does not get better the second time)."""
    if result.results.strip() or not kernel_spoke(result.console):
        return None
    if result.status is None:
        return f"no end within {timeout} s"
    panic = panic_line(result.console)
    return f"kernel panic: {panic}" if panic is not None else f"it ended with status {result.status}"


def panic_hint(panic: str) -> str:
    """What a panic's line tells of the kernel, where it tells something."""
    if "Unable to mount root fs" in panic:
        # Init is in the initramfs; a kernel that looks for a root device
        # never unpacked it.
        return " (the kernel did not take the initramfs: it needs CONFIG_BLK_DEV_INITRD=y)"
    return ""


# The lines of a panic's trace kept at most, before its panic line and after.
TRACE_BEFORE, TRACE_AFTER = 60, 10


def panic_trace(console: str) -> list[str]:
    """What a boot's console says of its end: a panic's line and the trace
    before it (from its "cut here", else as many lines as TRACE_BEFORE),
    else its last lines."""
    lines = console.replace("\r", "").rstrip("\n").split("\n")
    at = next((i for i, line in enumerate(lines) if "Kernel panic - " in line), None)
    if at is None:
        return lines[-CONSOLE_LINES:] if any(lines) else []
    start = max(0, at - TRACE_BEFORE)
    cut = next((i for i in range(at, start - 1, -1) if "[ cut here ]" in lines[i]), start)
    return lines[cut: at + 1 + TRACE_AFTER]


def panic_line(console: str) -> str | None:
    """What the guest's kernel said as it panicked, if it did."""
    for line in console.replace("\r", "").split("\n"):
        _, found, said = line.partition("Kernel panic - ")
        if found:
            return said.strip()
    return None
