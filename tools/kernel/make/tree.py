"""Building a kernel tree for a guest, out of tree and incrementally.

The build directory lives in the cache, one per tree (by its real path),
guest and base configuration, so a second run rebuilds only what changed.
The configuration is the base (defconfig, tinyconfig or a file) merged with
the options the guest needs for the check and the user's fragments, through
the tree's own merge_config.sh, then completed by olddefconfig; the options
the check needs are then read back from .config. A build that fails, or a
configuration that lacks what the check needs, gives no verdict.
"""
from __future__ import annotations

import fcntl
import hashlib
import os
import shutil
import time
from pathlib import Path

from .. import cache_root
from ..process import capacity, ending
from ..debian import release_root
from ..process.errors import NoVerdict, WrongCommandLine, say
from ..process.packages import need

BASES = ("defconfig", "tinyconfig")
LOG_LINES = 25

def _digest(text: str) -> str:
    return hashlib.sha256(text.encode()).hexdigest()[:12]


def build_directory(tree: Path, guest, config: str) -> Path:
    """One per tree, guest and base configuration; fragments change the
    .config in place, which Kbuild follows option by option."""
    label = config if config in BASES else "config-" + _digest(str(Path(config).resolve()))
    return cache_root() / "builds" / f"{tree.name}-{_digest(str(tree))}" / f"{guest.name}-{label}"


def _compiler_package(prefix: str) -> str:
    """Debian's gcc for a CROSS_COMPILE prefix: gcc-aarch64-linux-gnu."""
    return "gcc-" + prefix.rstrip("-").replace("_", "-") if prefix else "gcc"


def needs(guest) -> tuple[str, ...]:
    """What building a kernel tree for GUEST needs, as packages.need takes it."""
    return tuple(f"{what}={package}" for what, package in _tools(guest).items())


def _tools(guest) -> dict[str, str]:
    compiler = f"{guest.tree.cross_compile}gcc"
    tools = {"make": "make", "gcc": "gcc", "flex": "flex", "bison": "bison", "bc": "bc", "perl": "perl"}
    if guest.init_build.release:
        # The cross gcc comes with the build's g++, from its private root.
        tools.update(dict(item.split("=", 1) for item in release_root.NEEDS))
    else:
        tools[compiler] = _compiler_package(guest.tree.cross_compile)
    tools.update({"/usr/include/libelf.h": "libelf-dev", "/usr/include/openssl/ssl.h": "libssl-dev"})
    return tools


def _make_variables(guest) -> list[str]:
    variables = [f"ARCH={guest.tree.kernel_arch}"]
    if guest.tree.cross_compile:
        variables.append(f"CROSS_COMPILE={guest.tree.cross_compile}")
    if shutil.which("ccache"):
        variables.append(f"CC=ccache {guest.tree.cross_compile}gcc")
    return variables


def _jobs() -> int:
    return capacity.cores()


def parse_config(path: Path) -> dict[str, str]:
    """The options of a .config or fragment: "y", "m", a value, or "n" for
    one written as not set."""
    options = {}
    for line in path.read_text(errors="replace").splitlines():
        line = line.strip()
        if line.startswith("CONFIG_") and "=" in line:
            name, value = line.split("=", 1)
            options[name] = value
        elif line.startswith("# CONFIG_") and line.endswith(" is not set"):
            options[line[2:-len(" is not set")]] = "n"
    return options


def _differences(wanted: dict[str, str], config: dict[str, str]) -> list[str]:
    return [
        f"{name} (wanted {value}, got {config.get(name, 'n')})"
        for name, value in wanted.items()
        if config.get(name, "n") != value
    ]


class _Builder:
    def __init__(self, tree: Path, guest, build: Path, log) -> None:
        self.tree, self.guest, self.build, self.log = tree, guest, build, log

    def run(self, argv: list[str], what: str) -> None:
        self.log.write(f"$ {' '.join(argv)}\n".encode())
        self.log.flush()
        # Its group is ended whichever way this process leaves the wait;
        # SIGTERM first, so that make deletes the targets it was making and
        # the next build does not take them for finished.
        status, _, _ = ending.run(["nice", "-n", "10", *argv], log=self.log, cwd=self.build,
                                  env=release_root.compiler_env(self.guest.init_build))
        if status != 0:
            raise NoVerdict(f"{what} failed (status {status}); the last lines of {self.log.name}:\n{_tail(Path(self.log.name))}")

    def make(self, *targets: str, what: str) -> None:
        self.run(["make", "-C", str(self.tree), f"O={self.build}", *_make_variables(self.guest), *targets], what)


def _tail(path: Path) -> str:
    lines = path.read_text(errors="replace").splitlines()[-LOG_LINES:]
    return "\n".join("  " + line for line in lines)


def _configure(builder: _Builder, config: str, fragments: list[Path]) -> None:
    """Makes .config afresh; when it comes out as it was, or is refused,
    the old one is put back with its time stamp, so that Kbuild has
    nothing to redo for it."""
    dot_config = builder.build / ".config"
    before = (dot_config.read_bytes(), dot_config.stat()) if dot_config.is_file() else None
    try:
        _make_config(builder, config, fragments)
    except NoVerdict:
        if before is not None:
            dot_config.write_bytes(before[0])
        raise
    finally:
        if before is not None and dot_config.read_bytes() == before[0]:
            os.utime(dot_config, ns=(before[1].st_atime_ns, before[1].st_mtime_ns))


def _configuration_inputs(builder: _Builder, config: str, fragments: list[Path]) -> str:
    """A digest of everything that makes .config: the make variables and
    compiler, the base, the fragments, and the time stamps of the tree's
    Kconfig files, configurations and configurator. Reading them costs a
    fraction of a second; making .config costs seconds."""
    digest = hashlib.sha256()

    def add(*parts) -> None:
        digest.update(repr(parts).encode())

    environment = release_root.compiler_env(builder.guest.init_build) or os.environ
    compiler = shutil.which(f"{builder.guest.tree.cross_compile}gcc", path=environment.get("PATH"))
    add(_make_variables(builder.guest), compiler, compiler and os.stat(compiler).st_mtime_ns)
    add(config, Path(config).read_bytes() if config not in BASES else b"", builder.guest.tree.config)
    for fragment in fragments:
        add(str(fragment), fragment.read_bytes())
    tree = builder.tree
    for directory, subdirectories, files in os.walk(tree):
        subdirectories[:] = sorted(d for d in subdirectories if d != ".git")
        configurations = directory.endswith("/configs") or directory == str(tree / "scripts" / "kconfig")
        for name in sorted(files):
            if name.startswith("Kconfig") or configurations or (directory == str(tree) and name == "Makefile"):
                status = os.stat(os.path.join(directory, name))
                add(directory, name, status.st_size, status.st_mtime_ns)
    return digest.hexdigest()


def _configure_once(builder: _Builder, config: str, fragments: list[Path]) -> None:
    """Skips the configuration when neither its inputs nor .config have
    changed since it was last made here."""
    dot_config, stamp = builder.build / ".config", builder.build / "check-config.stamp"
    inputs = _configuration_inputs(builder, config, fragments)
    if dot_config.is_file() and stamp.is_file():
        if stamp.read_text() == f"{inputs} {hashlib.sha256(dot_config.read_bytes()).hexdigest()}\n":
            return
    stamp.unlink(missing_ok=True)
    _configure(builder, config, fragments)
    stamp.write_text(f"{inputs} {hashlib.sha256(dot_config.read_bytes()).hexdigest()}\n")


def _make_config(builder: _Builder, config: str, fragments: list[Path]) -> None:
    build = builder.build
    dot_config = build / ".config"
    if config in BASES:
        # A guest's own default: ARCH=x86 would pick one by the host, and
        # MIPS's is not Malta's.
        target = builder.guest.tree.defconfig if config == "defconfig" else config
        builder.make(target, what=f"make {target}")
    else:
        shutil.copyfile(config, dot_config)
    check = build / "check.config"
    check.write_text("".join(line + "\n" for line in builder.guest.tree.config))
    merge = builder.tree / "scripts" / "kconfig" / "merge_config.sh"
    builder.run(["sh", str(merge), "-m", "-O", str(build), str(dot_config), str(check), *map(str, fragments)], "merge_config.sh")
    builder.make("olddefconfig", what="make olddefconfig")
    got = parse_config(dot_config)
    missing = _differences(parse_config(check), got)
    if missing:
        raise NoVerdict("the configuration lacks what the check needs: " + ", ".join(missing))
    for fragment in fragments:
        for difference in _differences(parse_config(fragment), got):
            say(f"warning: {fragment}: {difference}")


def checked_inputs(named: str, base: str, fragment_files: tuple[str, ...], guest) -> tuple[Path, str, list[Path]]:
    """The tree at NAMED, its configuration and fragments as a build of it
    for `guest` takes them, each refused before anything is installed or
    built."""
    tree = Path(named).resolve()
    if not (tree / "Makefile").is_file() or not (tree / "scripts" / "kconfig" / "merge_config.sh").is_file():
        raise WrongCommandLine(f"no kernel tree at {named}")
    if guest.tree is None:
        raise NoVerdict(f"the {guest.name} guest does not say which image a tree builds")
    config = base
    if config not in BASES and not Path(config).is_file():
        raise WrongCommandLine(f"--config {config}: neither {' nor '.join(BASES)} nor a readable file")
    fragments = [Path(f).resolve() for f in fragment_files]
    for fragment in fragments:
        if not fragment.is_file():
            raise WrongCommandLine(f"no configuration fragment at {fragment}")
    if config not in BASES:
        config = str(Path(config).resolve())
    return tree, config, fragments


def image_from_tree(named: str, base: str, fragment_files: tuple[str, ...], guest) -> Path:
    """Builds the tree at NAMED for `guest`, from the base configuration
    BASE and FRAGMENT_FILES, and returns the image in the build directory,
    which is kept."""
    tree, config, fragments = checked_inputs(named, base, fragment_files, guest)
    need(*needs(guest))
    build = build_directory(tree, guest, config)
    build.mkdir(parents=True, exist_ok=True)
    with open(build / "build.lock", "w") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            say(f"waiting for another build in {build}")
            fcntl.flock(lock, fcntl.LOCK_EX)
        say(f"building {tree} for {guest.name} ({Path(base).name}, {_jobs()} jobs) in {build}")
        started = time.monotonic()
        with open(build / "build.log", "wb") as log:
            builder = _Builder(tree, guest, build, log)
            _configure_once(builder, config, fragments)
            target = Path(guest.tree.image).name
            builder.make(f"-j{_jobs()}", target, what=f"the build ({target})")
        image = build / guest.tree.image
        if not image.is_file():
            raise NoVerdict(f"the build made no {guest.tree.image} in {build}")
        say(f"built {image} in {time.monotonic() - started:.1f} s")
        return image



GIT_TIMEOUT = 120


def revision(tree: Path) -> tuple[str, str, str]:
    """Where a git tree's commit comes from (its origin's URL, "" without
    one), the commit, and the SHA256 of its local changes (git diff HEAD,
    "" without any); all "" when TREE is no git tree or git is missing."""

    # Without the index's refresh a diff makes when it can: another git
    # command on the tree at once (a checkout, a bisection) would find the
    # index locked.
    def git(*words: str) -> str | None:
        try:
            status, out, _ = ending.run(["git", "--no-optional-locks", "-C", str(tree), *words], GIT_TIMEOUT, binary=True)
        except OSError:
            return None
        return out.decode(errors="replace") if status == 0 else None

    commit = (git("rev-parse", "--verify", "HEAD") or "").strip()
    if not commit:
        return "", "", ""
    url = (git("remote", "get-url", "origin") or "").strip()
    try:
        _, changes, _ = ending.run(["git", "--no-optional-locks", "-C", str(tree), "diff", "--binary", "HEAD"], GIT_TIMEOUT, binary=True)
    except OSError:
        changes = b""
    return url, commit, hashlib.sha256(changes).hexdigest() if changes else ""
