"""Programs of a newer Debian release than this machine's, for what its
own release does not package (LoongArch's QEMU with its EFI firmware, its
cross compiler): a private root of that release per program, made by
Debian's mmdebstrap from the Debian archive of this machine's apt sources.
mmdebstrap's apt verifies the release's signature and every package's
hash, as it does for the kernels (docs/archive.md); each file of the root
is then recorded with its SHA256 and checked again before the root is
used, once per process: hashed the first time, then trusted while the file
system says it is the file that was hashed (verified.py). A damaged root
is made anew.

The root's programs run in a mount namespace of their own (bubblewrap)
that is this machine's file system with the root's /usr in place of its
own: a path given to them means what it means outside, and every library,
helper and data file they load is the root's.

    ${XDG_CACHE_HOME:-~/.cache}/trace-survival-check/roots/
      .lock                    flock: making roots takes turns between runs
      .partial/                a root being made; swept by the next run
      RELEASE_PROGRAM/         one root: usr/ (the release's), bin/ (one
                               script per program, running it in its
                               namespace), manifest.json,
                               verified.json (verified.py)
"""
from __future__ import annotations

import fcntl
import functools
import json
import os
import shlex
import shutil
import tempfile
from pathlib import Path

from .. import cache_root
from ..process import ending
from ..process.errors import NoVerdict, say
from . import verified
from .verified import sha256_of

# What making and entering a root needs, as packages.need takes it.
NEEDS = ("mmdebstrap=mmdebstrap", "bwrap=bubblewrap")
TIMEOUT = 1200  # seconds for mmdebstrap: a compiler's packages are large
# Left out of every root: no program of a root reads them.
UNREAD = ("/usr/share/doc/*", "/usr/share/man/*", "/usr/share/locale/*", "/usr/share/info/*", "/usr/share/lintian/*")
# The programs of one package that are not asked for (qemu-system-misc
# brings a dozen emulators, qemu-user fifty): only the one asked for is kept.
SIBLINGS = ("qemu-system-", "qemu-")


def roots() -> Path:
    return cache_root() / "roots"


def _manifest(directory: Path) -> dict[str, list]:
    files: dict[str, list] = {}
    for path in sorted(directory.rglob("*")):
        name = str(path.relative_to(directory))
        if path.is_symlink():
            files[name] = ["link", os.readlink(path)]
        elif path.is_file():
            files[name] = [path.stat().st_size, sha256_of(path)]
    return files


def _intact(root: Path, packages: tuple[str, ...]) -> bool:
    """Whether the root holds what was asked for and every file of it still
    hashes as recorded when it was made: hashed once, then trusted while
    it stays the file that was hashed (verified.py)."""
    try:
        manifest = json.loads((root / "manifest.json").read_text())
        if manifest["packages"] != list(packages):
            return False
        files = {}
        for name, (size, digest) in manifest["files"].items():
            if size == "link":
                if os.readlink(root / name) != digest:
                    return False
            else:
                files[name] = (size, digest)
        return verified.intact(root, files)
    except (OSError, ValueError, KeyError, TypeError, RecursionError):
        return False


def namespace(root: Path) -> list[str]:
    """The bubblewrap command line that runs a program with the root's /usr
    over this machine's file system. A machine whose /bin, /sbin or /lib
    are directories of their own, not links into /usr, gets the root's
    there too; the machine's ld.so.cache, which names the machine's
    libraries, is hidden."""
    command = ["bwrap", "--dev-bind", "/", "/", "--ro-bind", str(root / "usr"), "/usr"]
    for top in ("bin", "sbin", "lib", "lib64"):
        inside = root / "usr" / top
        if not Path("/", top).is_symlink() and Path("/", top).is_dir() and inside.is_dir():
            command += ["--ro-bind", str(inside), f"/{top}"]
    return command + ["--ro-bind", "/dev/null", "/etc/ld.so.cache", "--"]


def _mirror(release: str) -> tuple[list[str], list[str]]:
    """The sources mmdebstrap reads the release from (the machine's
    Debian archive, its -updates and -security suites, each with its
    keyring), and the machine's proxies for its apt."""
    from .base import ArchiveError, apt_pkg
    from .sources import find_archives, machine_sources

    etc = Path(os.environ.get("TSC_APT_ETC", "/etc/apt"))
    try:
        archives = find_archives(machine_sources(etc), (release,))
    except ArchiveError as error:
        raise NoVerdict(str(error)) from None
    lines = []
    for suite, source in archives.suites(release):
        signed = source.signed_by
        option = f"[signed-by={signed}] " if signed.startswith("/") and "\n" not in signed else ""
        lines.append(f"deb {option}{source.uri} {suite} main")
    config = apt_pkg().config
    options = [f'{key} "{config.find(key)}"' for key in ("Acquire::http::Proxy", "Acquire::https::Proxy",
                                                        "Acquire::Check-Valid-Until") if config.find(key)]
    return lines, options


def failure(release: str, program: str, said: str | None) -> str:
    """Why mmdebstrap made no root, from what it and its apt SAID (None:
    it did not end): the archive's lack of the release, or its last line."""
    if said is None:
        return f"mmdebstrap could not make a {release} root for {program}: it did not end within {TIMEOUT} s"
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    if any(f" {release} Release' does not have a Release file" in line for line in lines):
        return f"the archive has no {release}, whose {program} this needs"
    return f"mmdebstrap could not make a {release} root for {program}: " + (lines[-1] if lines else "it said nothing")


def _make(release: str, program: str, packages: tuple[str, ...], partial: Path) -> Path:
    target = Path(tempfile.mkdtemp(dir=partial, prefix=f"{release}_{program}."))
    sources, apt_options = _mirror(release)
    excluded = [*UNREAD]
    for prefix in SIBLINGS:
        if program.startswith(prefix):
            excluded.append(f"/usr/bin/{prefix}*")
    # The packages kept until their versions are read from their names.
    # Not quiet: apt's own lines say when the archive has no such release.
    args = ["mmdebstrap", "--variant=extract", "--skip=cleanup/apt/cache", f"--include={','.join(packages)}",
            "--aptopt=APT::Install-Recommends \"false\"", *(f"--aptopt={o}" for o in apt_options),
            *(f"--dpkgopt=path-exclude={p}" for p in excluded), f"--dpkgopt=path-include=/usr/bin/{program}",
            release, str(target), *sources]
    status, out, err = ending.run(args, TIMEOUT)
    if status != 0:
        raise NoVerdict(failure(release, program, out + err if status is not None else None))
    if not (target / "usr" / "bin" / program).is_file():
        raise NoVerdict(f"{release}'s {', '.join(packages)} bring no /usr/bin/{program}")
    versions = {}
    for deb in (target / "var" / "cache" / "apt" / "archives").glob("*.deb"):
        name, version, _ = deb.name.split("_")
        versions[name] = version.replace("%3a", ":")
    # Only /usr is used; what mmdebstrap left beside it is not kept.
    for other in target.iterdir():
        if other.name != "usr":
            shutil.rmtree(other) if other.is_dir() and not other.is_symlink() else other.unlink()
    (target / "bin").mkdir()
    for name in sorted(p.name for p in (target / "usr" / "bin").iterdir()):
        script = target / "bin" / name
        script.write_text("#!/bin/sh\nexec " + shlex.join(namespace(roots() / f"{release}_{program}")
                                                          + [f"/usr/bin/{name}"]) + ' "$@"\n')
        script.chmod(0o755)
    manifest = {"release": release, "packages": list(packages), "versions": versions, "files": _manifest(target)}
    (target / "manifest.json").write_text(json.dumps(manifest, indent=0))
    return target


@functools.cache
def root(release: str, program: str, packages: tuple[str, ...]) -> Path:
    """The root of `release` that holds `program` (/usr/bin/PROGRAM) from
    `packages`, made first when there is none or it is damaged; checked
    once per process."""
    from ..process.packages import need

    need(*NEEDS)
    base = roots()
    final = base / f"{release}_{program}"
    if _intact(final, packages):
        return final
    base.mkdir(parents=True, exist_ok=True)
    with open(base / ".lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if _intact(final, packages):
            return final  # another run made it meanwhile
        partial = base / ".partial"
        shutil.rmtree(partial, ignore_errors=True)
        partial.mkdir()
        say(f"making a private {release} root for {program} ({', '.join(packages)})")
        try:
            made = _make(release, program, packages, partial)
            if final.exists():
                shutil.rmtree(final)
            os.rename(made, final)
        finally:
            shutil.rmtree(partial, ignore_errors=True)
    return final


def version(release: str, program: str, packages: tuple[str, ...], package: str) -> str:
    """The version of `package` in the root ("" when it holds none)."""
    manifest = json.loads((root(release, program, packages) / "manifest.json").read_text())
    return manifest.get("versions", {}).get(package, "")


def command(release: str, program: str, packages: tuple[str, ...]) -> list[str]:
    """The command line that runs `program` of the release's root."""
    return [str(root(release, program, packages) / "bin" / program)]


def tools(release: str, program: str, packages: tuple[str, ...]) -> Path:
    """The directory of scripts that run each program of the root by its
    own name (a cross compiler's driver, assembler and linker), for PATH."""
    return root(release, program, packages) / "bin"


# What the guests and builds declare (Build.release, Qemu.release).


def compiler_needs(build) -> tuple[str, ...]:
    """What building for `build` needs of this machine, as packages.need
    takes it."""
    return NEEDS if build.release else (f"{build.compiler}={build.package}",)


def compiler_env(build) -> dict[str, str] | None:
    """The environment in which the build's compiler and its tools are
    found by their names: this machine's (None), or, when they come from a
    newer release, one whose PATH starts with its root's programs."""
    if not build.release:
        return None
    found = tools(build.release, build.compiler, (build.package,))
    return dict(os.environ, PATH=f"{found}:{os.environ.get('PATH', '')}")

