"""kernel-matrix's runtime rows: the runtimes Debian ships that run on
this host, each judged by check-runtime with the builds it runs, a cell
each (release "runtime", so that a filter on releases selects them). Each
runtime is declared with the outcome it is known to give: a cell whose
check-runtime names that outcome passes, or is "known" when the outcome
is a failure; a runtime that changes (a qemu-user that gains ptrace, a
proot that no longer hangs) fails its cell, as news when it now passes,
until its declaration, and man/kernel-matrix.1, say what it does now. A
runtime that cannot run on this machine is not judged, with the reason."""
from __future__ import annotations

import dataclasses
import os
from collections.abc import Callable
from pathlib import Path

from ..process import ending
from ..runtimes import containers, runtime
from ..process.errors import NoVerdict
from ..guests import Build, all_builds, all_guests, default_build, host_guest
from .cell import FAIL, KNOWN, NO_VERDICT, NOT_JUDGED, PASS, RUNTIME, Cell, build_failure, child_result, set_verdict

RELEASE = RUNTIME
CHECK_RUNTIME = Path(__file__).resolve().parents[2] / "check-runtime"
# Every run of a runtime cell is short (check-runtime runs them at once);
# a hang is known by this time-out, which is also what a hanging cell costs.
TIMEOUT = 10
MARGIN = 300  # building the program's probe for the build


def _no_kvm() -> str | None:
    if not os.access("/dev/kvm", os.R_OK | os.W_OK):
        return "no KVM here (/dev/kvm missing or not usable)"
    return None


def _no_perf_counters() -> str | None:
    devices = Path("/sys/bus/event_source/devices")
    if not any((devices / name).exists() for name in ("cpu", "cpu_core", "cpu_atom", "armv8_pmuv3")):
        return "no hardware performance counters here (perf has no cpu events), which rr needs"
    return None


@dataclasses.dataclass(frozen=True)
class Runtime:
    name: str  # the row's name: "gvisor-ptrace"
    prefix: tuple[str, ...]
    package: str  # the Debian package that brings prefix[0]
    builds: tuple[str, ...] = dataclasses.field(default_factory=lambda: (default_build().name,))
    expected: str = runtime.PASS  # check-runtime's outcome, as known
    why: str = ""  # why that outcome is the runtime's, when not a pass
    unavailable: Callable[[], str | None] = lambda: None
    # The newer Debian release whose package brings prefix[0], run from a
    # private root of that release (tools/kernel/debian/release_root.py).
    release: str = ""
    # check-runtime's own options (--container KIND), and what else the
    # row needs installed (WHAT=PACKAGE, as prefix[0] is).
    options: tuple[str, ...] = ()
    also: tuple[str, ...] = ()

    def needs(self) -> tuple[str, ...]:
        from ..debian import release_root

        return release_root.NEEDS if self.release else (f"{self.prefix[0]}={self.package}", *self.also)

    def command(self) -> tuple[str, ...]:
        """The prefix as run: its program from the release's root, for one
        of a newer release."""
        if not self.release:
            return self.prefix
        from ..debian import release_root

        return (*release_root.command(self.release, self.prefix[0], (self.package,)), *self.prefix[1:])


GVISOR = ("runsc", "--network=none")
FIREJAIL = ("firejail", "--quiet")
# The default profile without its rules that hide /tmp and /mnt, where a
# checkout may be: what is judged, its seccomp filter, stays.
FIREJAIL_DEFAULT = (*FIREJAIL, "--ignore=private", "--ignore=private-tmp", "--ignore=disable-mnt")
NO_PTRACE_WHY = "qemu-user emulates no ptrace at all (ENOSYS)"


def _no_subordinate_ids() -> str | None:
    """Rootless podman needs an ordinary user with subordinate ids; this
    tool runs containers as root alone, and says so."""
    try:
        users = [line.split(":", 1)[0] for line in Path("/etc/subuid").read_text().splitlines() if line.strip()]
    except OSError:
        users = []
    if not users:
        return "no ordinary user has subordinate ids here (/etc/subuid is empty), which rootless podman needs"
    return "check-runtime runs containers as root: a rootless podman run for one of " + ", ".join(users[:3]) + " is not made"


# The container runtimes, each with its default confinement and each
# build that runs natively on an amd64 host. Debian's podman runs crun,
# which this host's hybrid cgroups rule out: the podman rows also run it
# with runc, whose confinement (podman's seccomp profile and capabilities)
# is podman's all the same.
PODMAN = ("--container", "podman")
CONTAINER_BUILDS = ("amd64", "i386")
PROFILE_NEED = f"{containers.CONTAINERS_PROFILE}=golang-github-containers-common"
CONTAINER_ROWS = (
    Runtime("podman", ("podman", "run"), "podman", builds=CONTAINER_BUILDS, options=PODMAN, also=("crun=crun",),
            unavailable=containers.hybrid_cgroups),
    Runtime("podman-runc", ("podman", "--runtime", "runc", "run"), "podman", builds=CONTAINER_BUILDS, options=PODMAN,
            also=("runc=runc", PROFILE_NEED)),
    Runtime("podman-runc-seccomp-unconfined", ("podman", "--runtime", "runc", "run", "--security-opt", "seccomp=unconfined"),
            "podman", builds=CONTAINER_BUILDS, options=PODMAN, also=("runc=runc",)),
    Runtime("podman-rootless", ("podman", "run"), "podman", builds=CONTAINER_BUILDS, options=PODMAN,
            also=("newuidmap=uidmap",), unavailable=_no_subordinate_ids),
    Runtime("runc-spec", ("runc",), "runc", builds=CONTAINER_BUILDS, options=("--container", "oci")),
    Runtime("runc-containers-profile", ("runc",), "runc", builds=CONTAINER_BUILDS,
            options=("--container", "oci", "--seccomp", str(containers.CONTAINERS_PROFILE)), also=(PROFILE_NEED,)),
    # Not seen run here (hybrid cgroups): declared as runc gives it with
    # the same bundle, until a host with cgroup v2 alone says otherwise.
    Runtime("crun-spec", ("crun",), "crun", builds=CONTAINER_BUILDS, options=("--container", "oci"),
            also=("runc=runc",), unavailable=containers.hybrid_cgroups),
    Runtime("crun-containers-profile", ("crun",), "crun", builds=CONTAINER_BUILDS,
            options=("--container", "oci", "--seccomp", str(containers.CONTAINERS_PROFILE)),
            also=("runc=runc", PROFILE_NEED), unavailable=containers.hybrid_cgroups),
    Runtime("docker", ("docker", "run"), "docker.io", builds=CONTAINER_BUILDS, options=("--container", "docker"),
            also=("dockerd=docker.io",)),
    Runtime("systemd-nspawn", ("systemd-nspawn",), "systemd-container", builds=CONTAINER_BUILDS,
            options=("--container", "nspawn"), also=("unshare=util-linux",)),
    Runtime("lxc", ("lxc-execute",), "lxc", builds=CONTAINER_BUILDS, options=("--container", "lxc")),
)

RUNTIMES = (
    Runtime("gvisor-ptrace", (*GVISOR, "--platform=ptrace", "do"), "runsc"),
    Runtime("gvisor-kvm", (*GVISOR, "--platform=kvm", "do"), "runsc", unavailable=_no_kvm),
    Runtime("proot", ("proot",), "proot", expected=runtime.HANG,
            why="proot kills a process whose secondary thread executes (SIGSEGV) and leaves its traced child stopped"),
    Runtime("bubblewrap", ("bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-all"), "bubblewrap"),
    Runtime("firejail-no-profile", (*FIREJAIL, "--noprofile"), "firejail"),
    Runtime("firejail-default-profile", FIREJAIL_DEFAULT, "firejail", expected=runtime.REFUSED,
            why="the default profile's seccomp filter refuses ptrace (EPERM)"),
    # The memcheck tool reports the static C library's own start-up;
    # none loads the program as every tool does.
    Runtime("valgrind", ("valgrind", "-q", "--tool=none", "--trace-children=yes"), "valgrind"),
    Runtime("strace", ("strace", "-f", "-o", "/dev/null"), "strace", expected=runtime.REFUSED,
            why="the child already has a tracer, strace (EPERM)"),
    Runtime("rr", ("rr", "record"), "rr", unavailable=_no_perf_counters),
# A build of a newer release (Build.release) runs under that release's
# qemu-user, from its private root: bookworm's qemu-loongarch64 (7.2)
# knows no LSX, which Debian's loong64 C library uses from its first
# instructions.
) + tuple(Runtime(f"qemu-user-{build.name}", (build.qemu_user,), "qemu-user" if build.release else "qemu-user-static",
                  builds=(build.name,), expected=runtime.NO_PTRACE, why=NO_PTRACE_WHY, release=build.release)
          for build in all_builds().values() if build.qemu_user) + CONTAINER_ROWS


def needs(wanted: Callable[[Build], bool] = lambda build: True) -> tuple[list[str], list[Build]]:
    """What the runtime cells that can run here with the builds WANTED
    keeps need, for the matrix's one install before any cell starts: the
    runtimes, and the builds they run."""
    builds = {b.name: b for g in all_guests() for b in g.builds}
    items: list[str] = []
    kept: list[Build] = []
    for declaration in RUNTIMES:
        judged = [builds[n] for n in declaration.builds if n in builds and wanted(builds[n])]
        if judged and declaration.unavailable() is None:
            items += declaration.needs()
            kept += judged
    return list(dict.fromkeys(items)), list(dict.fromkeys(kept))


def declared(cell) -> Runtime:
    return next(r for r in RUNTIMES if r.name == cell.version)


def cells(programs, wanted=lambda build: True) -> list:
    """A cell per runtime and build, for the builds this checkout
    declares and WANTED keeps; not judged when the runtime cannot run
    here."""
    guest = host_guest(os.uname().machine)
    if guest is None:
        return []
    builds = {b.name: b for g in all_guests() for b in g.builds}
    found = []
    for declaration in RUNTIMES:
        for name in declaration.builds:
            if name not in builds or not wanted(builds[name]):
                continue
            cell = Cell(RELEASE, declaration.name, builds[name], guest)
            reason = declaration.unavailable()
            if reason:
                cell.verdict, cell.reason = NOT_JUDGED, reason
            else:
                try:
                    programs.get(builds[name])
                except Exception as error:  # the build's failure is the cell's
                    cell.verdict, cell.reason = NO_VERDICT, build_failure(error) if isinstance(error, NoVerdict) else str(error)
            found.append(cell)
    return found


def _package_version(package: str) -> str:
    status, out, _ = ending.run(["dpkg-query", "-W", "-f", "${Version}", package], 60)
    return out.strip() if status == 0 else ""


def judge(cell, work: Path) -> None:
    """check-runtime on the cell's runtime and build; the cell passes when
    its result names the runtime's known outcome."""
    from ..process import packages

    declaration = declared(cell)
    try:
        packages.need(*declaration.needs())
        prefix = declaration.command()
    except NoVerdict as error:
        # A runtime of a newer release whose root cannot be made here (an
        # archive without that release) cannot be judged here.
        cell.verdict, cell.reason = NOT_JUDGED if declaration.release else NO_VERDICT, str(error)
        return
    cell.package_version = _package_version(declaration.package)
    if declaration.release:
        from ..debian import release_root

        cell.package_version = release_root.version(declaration.release, declaration.prefix[0], (declaration.package,),
                                                    declaration.package)
    args = [str(CHECK_RUNTIME), "--build", cell.build.name, "--timeout", str(TIMEOUT), "--format", "ktap",
            *declaration.options]
    # --result goes before the prefix, which takes every word after --.
    status, out, _, result = child_result(args, TIMEOUT + MARGIN, work, runtime.RuntimeJudgement.from_json,
                                          after=("--", *prefix))
    lines = out.splitlines()
    # Shown on the page and in the matrix's KTAP as check-runtime wrote it.
    cell.subtests = lines[next((i for i, line in enumerate(lines) if line.startswith("KTAP version")), len(lines)):]
    take_result(cell, declaration, result, status)


def take_result(cell, declaration: Runtime, result: runtime.RuntimeJudgement | None, status: int | None) -> None:
    """The cell as check-runtime's RESULT says (None when it left none),
    against what DECLARATION knows of the runtime."""
    if result is None or status != result.status:
        if status == 2:
            cell.verdict, cell.reason = NOT_JUDGED, "check-runtime gave no verdict"
        else:
            left = "without a result" if result is None else f"where its result says {result.verdict}"
            set_verdict(cell, status if status is None or status < 0 else 2, "check-runtime", TIMEOUT + MARGIN,
                        f"check-runtime ended with status {status} {left}")
        return
    cell.result = result
    if result.verdict == NO_VERDICT:
        cell.verdict, cell.reason = NOT_JUDGED, result.reason
        return
    if result.outcome == declaration.expected == runtime.PASS:
        cell.verdict = PASS
        failed = result.failed_cases()
        if failed:
            # As a check-kernel cell: a side run (the wrong count, the
            # untraced id, a control) that came out otherwise fails the
            # cell all the same.
            cell.verdict = FAIL
            cell.reason = f"check-runtime's verdict was pass, but these runs came out otherwise: {', '.join(failed)}"
        return
    cell.outcome = result.outcome
    if result.outcome == declaration.expected:
        # A failure, and the one declared: shown as what it is, counted
        # apart, and no reason to fail the run.
        cell.verdict, cell.reason = KNOWN, f"{result.outcome}, as known: {declaration.why}"
    elif result.outcome == runtime.PASS:
        cell.verdict = FAIL
        cell.reason = (f"news: check-runtime says pass, where this runtime is known to give {declaration.expected} "
                       f"({declaration.why}): its declaration is to say what it does now")
    else:
        cell.verdict = FAIL
        cell.reason = f"check-runtime says {result.outcome}, where this runtime is known to give {declaration.expected}"
