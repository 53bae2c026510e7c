"""The executables a guest runs: the program's static build for a Build,
with its CMake preset, and the guest's init, built with the compiler of
the guest's init_build. Both are built once and then only when their
sources changed; concurrent runs (the matrix's jobs, several tools at
once) take turns on a lock in the build directory. A build that fails
raises BuildFailed: a NoVerdict whose message says which build, and which
holds what the build said."""
from __future__ import annotations

import contextlib
import fcntl
import hashlib
import os
import sys
from pathlib import Path

from .. import cache_root
from ..process import ending
from ..process.errors import NoVerdict
from ..guests import Build, Guest
from ..process.packages import need
from ..debian.release_root import compiler_env, compiler_needs

REPO = Path(__file__).resolve().parents[3]
INIT_SOURCE = REPO / "tools" / "probes" / "guest_init.cpp"


def _writable(directory: Path) -> bool:
    """Whether this user may build in `directory`, or create it."""
    while not directory.exists():
        directory = directory.parent
    return os.access(directory, os.W_OK | os.X_OK)


def build_place(name: str) -> Path:
    """Where a build directory of the checkout goes: in the checkout, or,
    when this user may not write there (a checkout built by another user),
    in this user's cache, one place per checkout."""
    inside = REPO / name
    if _writable(inside):
        return inside
    checkout = hashlib.sha256(str(REPO).encode()).hexdigest()[:16]
    own = cache_root() / "checkouts" / checkout / name
    if not _writable(own):
        raise NoVerdict(f"cannot build in {inside} nor in {own}: this user (uid {os.geteuid()}) may write "
                        "in neither; set XDG_CACHE_HOME to a directory of its own")
    return own


@contextlib.contextmanager
def _locked(directory: Path):
    """The build directory's lock, held. Opened for reading, so that every
    user who may read it takes it, whoever made it; made readable by all."""
    directory.mkdir(parents=True, exist_ok=True)
    lock = os.open(directory / ".tsc-lock", os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield
    finally:
        os.close(lock)


class BuildFailed(NoVerdict):
    """A build step failed: the message says which build; `output` is what
    the step said, `last_error` its line that tells why."""

    def __init__(self, what: str, output: str) -> None:
        super().__init__(what)
        self.output = output
        said = [line.strip() for line in output.splitlines() if line.strip()]
        self.last_error = ([line for line in said if "error" in line.lower()] or said or ["no output"])[-1]


# What one build step may take at most.
BUILD_TIMEOUT = 3600


def _run(command: list[str], what: str, quiet: bool = False, build: Build | None = None) -> None:
    """A build step, niced, in the checkout (where the presets are read):
    the runner ends its group on every way out (a stop signal included), so
    no compiler outlives the run. What a failed step said goes to standard
    error, unless QUIET (the caller reports BuildFailed's last_error). The
    build's compiler is found by its name (compiler_env)."""
    env = compiler_env(build) if build is not None else None
    status, said, _ = ending.run(["nice", *command], BUILD_TIMEOUT, merged=True, cwd=REPO, env=env)
    if status != 0:
        if status is None:
            said += f"error: {command[0]} did not end within {BUILD_TIMEOUT} s\n"
        if not quiet:
            sys.stderr.write(said)
        raise BuildFailed(what, said)


def needs(build: Build) -> tuple[str, ...]:
    """What building the program or an init for BUILD needs of this
    machine, as packages.need takes it: for a command's one install."""
    return ("cmake=cmake", "make=make", "g++=g++", "/usr/include/stdio.h=libc6-dev", *compiler_needs(build))


def _need_compiler(build: Build) -> None:
    need(*needs(build))  # nothing to install once the command's top did


# What the program's static builds are made from.
PROGRAM_INPUTS = ("CMakeLists.txt", "CMakePresets.json", "cmake", "src")


def _newer_than(path: Path, inputs: tuple[str, ...]) -> bool:
    """Whether `path` exists and is newer than every file of `inputs`:
    then the build tool would find nothing to do, and is not asked."""
    try:
        built = path.stat().st_mtime
    except FileNotFoundError:
        return False
    for name in inputs:
        top = REPO / name
        for source in (top, *top.rglob("*")) if top.is_dir() else (top,):
            if source.stat().st_mtime > built:
                return False
    return True


def built_by_another(build: Build, targets: tuple[str, ...] = ("trace-survival-check",),
                     inputs: tuple[str, ...] = PROGRAM_INPUTS) -> Path | None:
    """The checkout's own build directory of `build` when this user may not
    write it (another user built the checkout) and its TARGETS are up to
    date."""
    built = REPO / build.binary_dir
    if not _writable(built) and all(_newer_than(built / target, inputs) for target in targets):
        return built
    return None


def built(build: Build, targets: tuple[str, ...], inputs: tuple[str, ...], quiet: bool = False) -> Path:
    """Builds TARGETS of `build`'s preset, made from INPUTS; returns the
    build directory: the checkout's, or this user's place in the cache
    (build_place). The preset is configured only once: the build tool
    reruns CMake itself when a CMake file changed. QUIET as for _run."""
    _need_compiler(build)
    ready = built_by_another(build, targets, inputs)
    if ready is not None:
        return ready
    binary_dir = build_place(build.binary_dir)
    failed = f"the {build.name} build failed (cmake --preset {build.preset})"
    with _locked(binary_dir):
        if all(_newer_than(binary_dir / target, inputs) for target in targets):
            return binary_dir
        if not (binary_dir / "CMakeCache.txt").exists():
            _run(["cmake", "--preset", build.preset, "-B", str(binary_dir)], failed, quiet, build)
        _run(["cmake", "--build", str(binary_dir), "--target", *targets, "--parallel"], failed, quiet, build)
    return binary_dir


def program(build: Build, quiet: bool = False) -> Path:
    """Builds the program for `build`; returns the executable's path."""
    return built(build, ("trace-survival-check",), PROGRAM_INPUTS, quiet) / "trace-survival-check"


def init(guest: Guest) -> Path:
    """Builds the guest's init, static, next to the program of its
    init_build; returns its path."""
    build = guest.init_build
    _need_compiler(build)
    source = str(INIT_SOURCE.relative_to(REPO))
    built = REPO / build.binary_dir / "guest-init" / "init"
    if not _writable(built.parent) and _newer_than(built, (source,)):
        return built  # another user's build, up to date
    directory = build_place(f"{build.binary_dir}/guest-init")
    target = directory / "init"
    with _locked(directory):
        if _newer_than(target, (source,)):
            return target
        partial = directory / f"init.{os.getpid()}"
        flags = ["-std=c++20", "-O2", "-static", "-Wall", "-Wextra", "-Werror", "-fno-exceptions", "-fno-rtti"]
        try:
            _run([build.compiler, *flags, "-o", str(partial), str(INIT_SOURCE)],
                 f"could not build the guest's init with {build.compiler}", build=build)
            partial.replace(target)
        finally:
            partial.unlink(missing_ok=True)
    return target
