"""LAVA jobs for the matrix's cells: one job definition per cell, for
LAVA's QEMU device type, that boots the cell's kernel with a ramdisk made
here (busybox, the program's static build, the kernel's modules for a
virtio disk with ext2 on it, and an init) and runs the test definition lava/trace-survival-check.yaml
on it.

LAVA's tmpfs deploy writes its test overlay to a small ext2 disk and the
dispatcher mounts that disk in the guest by /dev/disk/by-uuid/UUID, so the
ramdisk loads the virtio block stack, makes the by-uuid links itself (there
is no udev) and offers a shell with the prompt that the job waits for.
"""
from __future__ import annotations

import concurrent.futures
import dataclasses
import gzip
import hashlib
import json
import io
import os
import re
import shutil
import signal
import tempfile
import time
from pathlib import Path
from collections.abc import Callable
from typing import Any

from .. import cache_root
from ..boot import initramfs
from ..make import programs
from ..make.tree import parse_config
from ..debian import archive
from ..debian.base import CHILDREN, Absent, ArchiveError, write_atomically
from ..debian.cache import recorded_release
from ..debian.sources import machine_release
from ..guests import Build, Guest, Qemu
from ..process import capacity, ending
from ..process.errors import NoVerdict, say, shown
from ..process.files import MOST_JOB_BYTES, output_mode, unreadable_input, write_output
from ..process.packages import debian_module, need
from . import definition

REPO = Path(__file__).resolve().parents[3]
DEFINITION = REPO / "lava" / "trace-survival-check.yaml"
RAMDISK_INIT = REPO / "lava" / "ramdisk-init"
PROMPT = "tsc-lava# "  # the ramdisk shell's PS1, set by lava/ramdisk-init
PROGRAM_IN_RAMDISK = "bin/trace-survival-check"

# The block driver of the test overlay's disk, and the virtio transports
# that may carry it: each one the kernel has as a module is loaded. The
# overlay is ext2, which ext4 mounts too where ext2 itself is left out.
BLOCK_MODULE = "virtio_blk"
TRANSPORT_MODULES = ("virtio_pci", "virtio_mmio", "virtio_ccw")
FILE_SYSTEM_MODULES = ("ext2", "ext4")


@dataclasses.dataclass(frozen=True)
class LavaCell:
    """One cell of the matrix as a LAVA job: a build on a guest's kernel."""

    guest: Guest
    build: Build
    image: Path  # the kernel image (a cached kernel's vmlinuz)
    modules: Path  # the tree that holds lib/modules/VERSION of that kernel
    release: str  # the Debian release the kernel comes from, "bookworm"
    version: str  # the kernel's package and version, "linux-image-6.1.0-59-cloud-amd64 6.1.195-1"
    # The build's static executable; built with the build's preset if None.
    program: Path | None = None

    @property
    def name(self) -> str:
        """The job's file name without suffix, unique within one matrix (a
        release may ship several kernels for a guest):
        "bookworm-6.1.0-59-cloud-amd64-i386"."""
        kernel = (self.version.split() or [self.guest.name])[0].removeprefix("linux-image-")
        return re.sub(r"[^A-Za-z0-9.+_-]", "_", f"{self.release}-{kernel}-{self.build.name}")

    @classmethod
    def of(cls, cell: object) -> LavaCell:
        """A LavaCell, or one made from a matrix cell: its guest, build and
        release, and its cached kernel (image, modules, package, version)."""
        if isinstance(cell, LavaCell):
            return cell
        kernel = getattr(cell, "kernel")
        version = f"{kernel.package} {kernel.version}"
        return cls(getattr(cell, "guest"), getattr(cell, "build"), kernel.image, kernel.modules,
                   getattr(cell, "release"), version, getattr(cell, "program", None))


@dataclasses.dataclass
class Jobs:
    """What write_jobs did: the job files written, and the cells for which
    no job could be written, each with the reason."""

    written: list[Path] = dataclasses.field(default_factory=list)
    skipped: list[tuple[LavaCell, str]] = dataclasses.field(default_factory=list)


def lava_arch(guest: Guest) -> str | None:
    """The `arch` of LAVA's QEMU device type that runs this guest, as its
    boot declares it; None when LAVA's QEMU device type cannot run it."""
    return guest.boot.lava_arch


def write_jobs(cells: list, directory: Path, url_base: str | None = None,
               written: Callable[[Path, int, int], None] | None = None, option: str = "--write-jobs") -> Jobs:
    """Writes DIRECTORY/NAME.yaml and its ramdisk DIRECTORY/NAME.cpio.gz for
    each cell that LAVA's QEMU device type can run. The job refers to the
    kernel and the ramdisk by file:// URLs, for a dispatcher on this
    machine. With URL_BASE, the kernel is copied to DIRECTORY/NAME.vmlinuz
    too and the job fetches both from URL_BASE/NAME...: serve DIRECTORY
    there and a lab's workers can run the job. CELLS are LavaCells, or the
    matrix's own cells (see LavaCell.of). WRITTEN is told of each job as
    it is written: its path, its number and how many cells there are.
    Each file is written whole, through a new one (files.write_output): a
    link planted in DIRECTORY is replaced, never followed; one made of a
    file only its owner may read is private too. OPTION names DIRECTORY in
    what is said."""
    directory.mkdir(parents=True, exist_ok=True)
    jobs = Jobs()
    busyboxes: dict[str, bytes] = {}
    for number, cell in enumerate(map(LavaCell.of, cells), 1):
        arch = lava_arch(cell.guest)
        if arch is None:
            reason = f"LAVA's QEMU device type does not run {getattr(cell.guest.boot, 'binary', cell.guest.boot.emulator)}"
        elif not cell.guest.kernels:
            reason = f"no Debian architecture for busybox on {cell.guest.name}"
        elif any(job.stem == cell.name for job in jobs.written):
            reason = f"another cell is named {cell.name}"
        else:
            reason = missing_compat(cell)
        if reason or arch is None:
            jobs.skipped.append((cell, reason))
            continue
        debian_arch = cell.guest.kernels[0].debian_arch
        try:
            if debian_arch not in busyboxes:
                busyboxes[debian_arch] = busybox(debian_arch, cell.release)
            ramdisk = directory / f"{cell.name}.cpio.gz"
            write_ramdisk(ramdisk, busyboxes[debian_arch], program_of(cell), cell.modules, option)
        except NoVerdict as error:
            jobs.skipped.append((cell, str(error)))
            continue
        # Not Path.as_uri(): the dispatcher takes a file URL's path as it
        # stands, and would look for "%2B" where a kernel's name has "+".
        kernel_url, ramdisk_url = f"file://{cell.image.resolve()}", f"file://{ramdisk.resolve()}"
        if url_base is not None:
            write_output(option, directory / f"{cell.name}.vmlinuz", cell.image.read_bytes(), output_mode(cell.image))
            kernel_url = f"{url_base.rstrip('/')}/{cell.name}.vmlinuz"
            ramdisk_url = f"{url_base.rstrip('/')}/{ramdisk.name}"
        job = directory / f"{cell.name}.yaml"
        write_output(option, job, job_definition(cell, arch, kernel_url, ramdisk_url))
        jobs.written.append(job)
        if written is not None:
            written(job, number, len(cells))
    return jobs


def missing_compat(cell: LavaCell) -> str:
    """Why the cell's kernel cannot run its build, as its config (beside
    the image, in the cache's layout) says: "" when it can, or when there
    is no config to read. A guest that runs the build through a compat
    path needs that path built in; without it the guest boots and then
    waits for a prompt that never comes."""
    config = cell.image.parent / "config"
    if not config.is_file():
        return ""
    option = cell.guest.compat_unset(cell.build, parse_config(config))
    if option is None:
        return ""
    return f"the kernel has no {option}: it cannot run the {cell.build.name} build"


# The job definition.


def _definition() -> dict:
    """The test definition, inline in the job so that it needs no git
    server: written from the table of cases, as DEFINITION holds it."""
    yaml = debian_module("yaml", "python3-yaml")
    return yaml.safe_load(definition.text())


def job_definition(cell: LavaCell, arch: str, kernel_url: str, ramdisk_url: str) -> str:
    """The job as YAML text."""
    guest, build = cell.guest, cell.build
    qemu = guest.boot
    assert isinstance(qemu, Qemu)
    cmdline = " ".join(guest.cmdline(build, reported=False))
    context: dict[str, object] = {"arch": arch}
    # The template falls back on its own machine and CPU where it uses them.
    context["machine"] = qemu.machine
    if qemu.cpu:
        context["cpu"] = qemu.cpu
    # The ramdisk has the virtio block driver, not the template's IDE one.
    context["guestfs_interface"] = "virtio"
    # Not the guest's firmware: that is check-kernel's
    # choice (qboot, which starts x86 kernels sooner, leaves a 32-bit
    # kernel's virtio disk unusable); the device type picks the firmware.
    context["extra_options"] = ["-no-reboot"]
    job = {
        "job_name": f"trace-survival-check, {build.name} build on {cell.version} ({cell.release})",
        "device_type": "qemu",
        "visibility": "public",
        "priority": "medium",
        "timeouts": {"job": {"minutes": 20}, "action": {"minutes": 10}, "connection": {"minutes": 2}},
        "metadata": {"build": build.name, "guest": guest.name, "kernel": cell.version, "release": cell.release},
        "context": context,
        # The program, for the test definition: the dispatcher exports the
        # job's environment to the test shell. Not the definition entry's
        # parameters: LAVA's strict schema allows none on an inline entry,
        # and lava-server none in the inline definition itself.
        "environment": {"PROGRAM": Path(PROGRAM_IN_RAMDISK).name},
        "actions": [
            {
                "deploy": {
                    "timeout": {"minutes": 10},
                    "to": "tmpfs",
                    # busybox's sh runs the test shell: LAVA's OE scripts need no bash.
                    "os": "oe",
                    "images": {
                        "kernel": {
                            "image_arg": f'-kernel {{kernel}} -append "{cmdline}"',
                            "url": kernel_url,
                        },
                        "ramdisk": {"image_arg": "-initrd {ramdisk}", "url": ramdisk_url},
                    },
                }
            },
            {"boot": {"timeout": {"minutes": 5}, "method": "qemu", "media": "tmpfs", "prompts": [PROMPT]}},
            {
                "test": {
                    "timeout": {"minutes": 3},
                    "definitions": [
                        {
                            "from": "inline",
                            "name": "trace-survival-check",
                            "path": "inline/trace-survival-check.yaml",
                            "repository": _definition(),
                        }
                    ],
                }
            },
        ],
    }
    header = f"# {job['job_name']}\n# Written by tools/kernel/lava/jobs.py.\n"
    return header + _dump(job)


def _dump(value: object) -> str:
    """Block-style YAML through PyYAML, each multi-line text (the test
    definition's shell steps) as a literal block, no line folded."""
    yaml: Any = debian_module("yaml", "python3-yaml")

    class Dumper(yaml.SafeDumper):
        pass

    def text(dumper, data: str):
        return dumper.represent_scalar("tag:yaml.org,2002:str", data, style="|" if "\n" in data else None)

    Dumper.add_representer(str, text)
    return yaml.dump(value, Dumper=Dumper, sort_keys=False, width=1 << 16, allow_unicode=True)


# The ramdisk.


def write_ramdisk(path: Path, busybox_binary: bytes, program: Path, modules: Path, option: str = "--write-jobs") -> None:
    """A gzipped newc cpio: /init, busybox, the program and the modules
    that init loads, in order, from /lib/modules/load."""
    files = ramdisk_modules(modules)
    loaded = initramfs.read_modules(files)
    written = io.BytesIO()
    with gzip.GzipFile(fileobj=written, mode="wb", compresslevel=6) as out:
        archive = initramfs.Archive(out)
        for directory in ("bin", "dev", "lib", "lib/modules", "proc", "root", "sys", "tmp"):
            archive.directory(directory)
        archive.character_device("dev/console", 5, 1)
        archive.file("init", RAMDISK_INIT.read_bytes(), 0o755)
        archive.file("bin/busybox", busybox_binary, 0o755)
        archive.symlink("bin/sh", "busybox")
        archive.file(PROGRAM_IN_RAMDISK, program.read_bytes(), 0o755)
        for name, data in loaded:
            archive.file(f"lib/modules/{name}.ko", data)
        archive.file("lib/modules/load", "".join(f"{name}.ko\n" for name, _ in loaded).encode())
        archive.finish()
    write_output(option, path, written.getvalue(), output_mode(program, *files))


def ramdisk_modules(tree: Path) -> list[Path]:
    """The modules that give the kernel of `tree` (holding lib/modules/VERSION)
    a virtio block device with ext2 on it, in kmod's order of insertion:
    their files."""
    versions = sorted((tree / "lib" / "modules").glob("*/modules.builtin"))
    if len(versions) != 1:
        raise NoVerdict(f"{tree} holds no one kernel's lib/modules/VERSION with modules.builtin")
    base = versions[0].parent
    with initramfs.Modules(base) as kmod:
        found = {name: kmod.insertion(name) for name in (*FILE_SYSTEM_MODULES, *TRANSPORT_MODULES, BLOCK_MODULE)}
    if found[BLOCK_MODULE] is None:
        raise NoVerdict(f"the kernel of {base.name} has no {BLOCK_MODULE}, neither built in nor a module")
    file_systems = [modules for name in FILE_SYSTEM_MODULES if (modules := found[name]) is not None]
    if not file_systems:
        raise NoVerdict(f"the kernel of {base.name} has no ext2 nor ext4 to mount LAVA's overlay with")
    # [] is a file system built in: nothing to load for it.
    order = [] if [] in file_systems else file_systems[0]
    for name in (*TRANSPORT_MODULES, BLOCK_MODULE):
        order += found[name] or []
    return order


# What goes into the ramdisk: the program and busybox.


def program_of(cell: LavaCell) -> Path:
    """The cell's static executable, built with the build's preset when the
    cell does not name one."""
    return cell.program if cell.program is not None else programs.program(cell.build)


def cache_dir() -> Path:
    return cache_root() / "lava"


def busybox(debian_arch: str, release: str) -> bytes:
    """The static busybox of Debian's busybox-static for DEBIAN_ARCH,
    fetched once into the cache through the kernels' apt path (from this
    machine's release, or from the kernel's RELEASE where that one lacks
    the architecture) and checked against its recorded SHA256 before each
    use: a damaged one is fetched again."""
    kept = cache_dir() / f"busybox-{debian_arch}"
    recorded = kept.with_name(kept.name + ".sha256")
    try:
        data = kept.read_bytes()
        if hashlib.sha256(data).hexdigest() == recorded.read_text().strip():
            return data
    except OSError:
        pass
    need(*archive.NEEDS)
    kept.parent.mkdir(parents=True, exist_ok=True)
    releases = tuple(dict.fromkeys(r for r in (machine_release(), release) if re.fullmatch(r"[a-z]+", r)))
    try:
        with archive.machine_archive(releases) as reader:
            work = reader.cache.scratch("busybox-")
            deb = reader.download(_busybox_stanza(reader, releases, debian_arch), work)
            status, _, err = CHILDREN.run(["dpkg-deb", "-x", str(deb), str(work / "files")])
            # /bin before the merged /usr, /usr/bin after it.
            found = [p for p in (work / "files/bin/busybox", work / "files/usr/bin/busybox") if p.is_file()]
            if status != 0 or not found:
                raise NoVerdict(f"{deb.name} holds no busybox{': ' + err.strip() if status else ''}")
            data = found[0].read_bytes()
            write_atomically(recorded, hashlib.sha256(data).hexdigest().encode())
            os.replace(found[0], kept)
    except ArchiveError as error:
        raise NoVerdict(f"could not fetch busybox-static:{debian_arch}: {error}") from error
    return data


def _busybox_stanza(reader, releases: tuple[str, ...], debian_arch: str) -> dict[str, str]:
    errors = []
    for release in releases:
        try:
            return reader.package_stanza(release, debian_arch, "busybox-static")
        except Absent as error:
            errors.append(str(error))
    raise Absent("; ".join(errors) or "no release to fetch it from")


def cell_from_kernel_dir(kernel: Path, build: Build, guest: Guest | None, release: str | None = None) -> LavaCell:
    """A cell for a kernel directory of the cache's layout (vmlinuz,
    package, modules/, manifest.json); its release is RELEASE, else the one
    the cache recorded when it fetched the kernel (of a directory without
    a manifest, made by hand, its name's first word). Modules the cache left
    out (check-kernel fetches them only for a guest that loads some) are
    fetched. Without GUEST, the guest that boots the image, as check-kernel
    picks it, refused when that guest does not run BUILD."""
    from ..judge.kernels import choose_guest

    for name in ("vmlinuz", "package"):
        if not (kernel / name).exists():
            raise NoVerdict(f"{kernel} has no {name}: not a kernel directory of the cache's layout")
    if release is None and not (kernel / "manifest.json").exists():
        # A directory made by hand: its name says the release, "bookworm-...".
        release = kernel.resolve().name.split("-", 1)[0]
    # The build refused before anything is fetched.
    guest = guest or choose_guest(kernel / "vmlinuz", build)[0]
    release = release or recorded_release(kernel)
    if not release or not (kernel / "modules").exists():
        kernel, release = _fetched_again(kernel, release)
    version = (kernel / "package").read_text().strip()
    return LavaCell(guest, build, kernel / "vmlinuz", kernel / "modules", release, version)


def _fetched_again(kernel: Path, release: str) -> tuple[Path, str]:
    """The cache's directory of the kernel KERNEL holds, with its modules,
    and its Debian release (RELEASE, else found by archive.refetched)."""
    try:
        manifest = json.loads((kernel / "manifest.json").read_text())
        package, version, arch = manifest["package"], manifest["version"], manifest["arch"]
    except (OSError, ValueError, KeyError, TypeError):
        raise NoVerdict(f"{kernel} has no modules: not a kernel directory of the cache's layout") from None
    if not (kernel / "modules").exists():
        say(f"{kernel.name}: fetching its modules, which the job's ramdisk holds")
    need(*archive.NEEDS)
    try:
        fetched, release = archive.refetched(package, version, arch, release or None)
    except ArchiveError as error:
        raise NoVerdict(f"{kernel}: {error}") from None
    return fetched.path, release


def _text(path: Path) -> str:
    try:
        return path.read_text(errors="replace")
    except OSError:
        return ""


# Generating jobs by hand, and running them through LAVA's dispatcher.


# What one job takes at most: libguestfs's appliance (1280 MB) while it
# writes the overlay disk, then the guest (512 MB).
JOB_MEMORY = 2 << 30


def default_parallel() -> int:
    """One per core (each job keeps about one busy: libguestfs's QEMU, then
    the guest's, both under TCG), as many as the available memory holds."""
    return capacity.at_once(JOB_MEMORY)


def write_by_hand(directory: Path, build_name: str, kernels: list[Path], release: str | None, url_base: str | None) -> int:
    from ..guests import all_builds

    builds = all_builds()
    if build_name not in builds:
        raise NoVerdict(f"no build {build_name}; there are {', '.join(sorted(builds))}")
    if not kernels:
        raise NoVerdict("no kernel directory given")
    build = builds[build_name]
    # Each job's path as it is written: a ramdisk takes seconds.
    jobs = write_jobs([cell_from_kernel_dir(k, build, None, release) for k in kernels], directory, url_base,
                      lambda job, _number, _of: print(job, flush=True))
    for cell, why in jobs.skipped:
        say(f"no job for {cell.name}: {why}")
    return 2 if jobs.skipped else 0


@dataclasses.dataclass
class Outcome:
    """What one job's run recorded."""

    job: Path
    name: str = ""
    cases: list[tuple[str, str]] = dataclasses.field(default_factory=list)  # (case, result)
    job_result: str = "no result"
    error: str = ""
    seconds: float = 0.0
    notes: list[str] = dataclasses.field(default_factory=list)  # what the failed cases printed
    log: str = ""  # lava-run's log, kept for the JUnit file


# Debian packages: a command or file, and the package that brings it.
NEEDS = ("lava-run=lava-dispatcher", "dpkg-deb=dpkg", "apt-get=apt")


def run_jobs(jobs: list[Path], parallel: int, logs: Path | None = None, junit_file: Path | None = None) -> int:
    for job in jobs:
        if problem := unreadable_input(job, "LAVA job", MOST_JOB_BYTES):
            raise NoVerdict(problem)
        if not job.is_file():
            raise NoVerdict(f"no such job file: {shown(job)}")
        try:
            job.read_bytes().decode()
        except UnicodeDecodeError as error:
            raise NoVerdict(f"{shown(job)} is not a LAVA job: byte {error.start} is not UTF-8 text") from None
    if os.geteuid() != 0:
        raise NoVerdict("lava-run needs root (it works under /var/lib/lava and runs libguestfs): run this as root")
    # Every job is read and checked before anything is installed: what
    # reaches root's apt-get is the guests' declarations' own words.
    yaml = debian_module("yaml", "python3-yaml")
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    definitions = {}
    emulators = []
    for job in jobs:
        definitions[job] = read_job(job, yaml, loader)
        emulators.append(emulator(job, definitions[job]))
    # Without recommends: those bring NFS, TFTP and LXC services that QEMU
    # jobs do not use. libguestfs builds its appliance from a kernel of
    # this machine's architecture in /boot.
    host_arch = ending.run(["dpkg", "--print-architecture"])[1].strip()
    need(*NEEDS, f"/boot/vmlinuz-*=linux-image-{host_arch}", *emulators)
    import jinja2.sandbox

    templates = device_types()
    environment = jinja2.sandbox.SandboxedEnvironment(
        loader=jinja2.FileSystemLoader(str(templates)), autoescape=False, trim_blocks=True
    )
    started = time.monotonic()
    lava_run = LavaRun(logs, keep_log=junit_file is not None)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(parallel, len(jobs)))
    try:
        futures = [
            pool.submit(lava_run.run, job, definitions[job], environment, loader, number)
            for number, job in enumerate(jobs, 1)
        ]
        outcomes = [future.result() for future in futures]
    finally:
        lava_run.stop()
        pool.shutdown(wait=True, cancel_futures=True)
    status = report(outcomes, time.monotonic() - started)
    if junit_file is not None:
        write_junit(junit_file, outcomes)
    return status


# The deepest nesting of a job's YAML read: the matrix's jobs nest a few
# levels; libyaml's C loader recurses once a level, past its stack.
MOST_NESTING = 64


def nesting(text: str) -> int:
    """How deep TEXT's YAML nests at most, counted without parsing it: its
    open flow collections ([ and {, wherever they stand), and a line's
    indentation with the indicators (- ? :) that open blocks on it."""
    deepest = depth = 0
    for line in text.splitlines():
        opened = len(line) - len(line.lstrip(" \t-?:"))
        for character in line:
            if character in "[{":
                depth += 1
                deepest = max(deepest, depth)
            elif character in "]}":
                depth = max(0, depth - 1)
        deepest = max(deepest, depth + opened // 2)
    return deepest


def read_job(job: Path, yaml, loader) -> dict:
    """The job's definition, refused when it nests deeper than any job
    or is no mapping."""
    text = job.read_text()
    if nesting(text) > MOST_NESTING:
        raise NoVerdict(f"{shown(job)} nests deeper than any LAVA job ({MOST_NESTING} levels at most): not read")
    try:
        definition = yaml.load(text, Loader=loader)
    except (yaml.YAMLError, RecursionError) as error:
        raise NoVerdict(f"{shown(job)} is not a LAVA job: {' '.join(str(error).split())}") from None
    if not isinstance(definition, dict) or not isinstance(definition.get("context"), dict):
        raise NoVerdict(f"{shown(job)} is not a LAVA job with a context")
    return definition


def emulators() -> dict[str, tuple[str, str]]:
    """LAVA's QEMU arch of each guest: its emulator and Debian package."""
    from ..guests import all_guests

    return {g.boot.lava_arch: (g.boot.binary, g.boot.package) for g in all_guests()
            if isinstance(g.boot, Qemu) and g.boot.lava_arch}


def emulator(job: Path, definition: dict) -> str:
    """What the job's QEMU needs installed, as need() takes it: looked up
    by its context's arch among the guests' declarations, never made of
    the job's words."""
    arch = definition["context"].get("arch")
    known = emulators()
    if not isinstance(arch, str) or arch not in known:
        raise NoVerdict(f"{shown(job)}: its context's arch {shown(repr(arch))} is no guest's "
                        f"(valid: {', '.join(sorted(known))})")
    binary, package = known[arch]
    return f"{binary}={package}"


def device_types() -> Path:
    """lava-server's device-type templates of the installed dispatcher's
    version, from its Debian package (the server itself, with its database
    and web services, is not installed), kept in the cache."""
    version = ending.run(["dpkg-query", "-W", "-f", "${Version}", "lava-dispatcher"])[1].strip()
    if not version:
        raise NoVerdict("lava-dispatcher is not installed")
    kept = cache_dir() / f"lava-server-{version}" / "device-types"
    if not (kept / "qemu.jinja2").is_file():
        kept.parent.mkdir(parents=True, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=kept.parent.parent) as work:
            command = ["apt-get", "download", "-qq", "-o", "APT::Sandbox::User=root", f"lava-server={version}"]
            if ending.run(command, cwd=work)[0] != 0:
                raise NoVerdict(f"could not download lava-server {version} for its device-type templates")
            debs = [str(deb) for deb in Path(work).glob("lava-server_*.deb")]
            if ending.run(["dpkg-deb", "-x", *debs[:1], f"{work}/files"])[0] != 0:
                raise NoVerdict(f"could not unpack lava-server {version}")
            shutil.rmtree(kept, ignore_errors=True)
            os.replace(f"{work}/files/usr/share/lava-server/device-types", kept)
    return kept


# The device dictionary of this machine's QEMU: TCG, since the guests'
# kernels are of any architecture.
DEVICE_DICTIONARY = "{% extends 'qemu.jinja2' %}\n{% set no_kvm = True %}\n"


class LavaRun:
    """Jobs run through LAVA's dispatcher, lava-run, each in a session of
    its own (ending.run), so that it can be stopped with whatever it
    started."""

    def __init__(self, logs: Path | None, keep_log: bool = False) -> None:
        self.logs = logs  # where lava-run's logs are kept, if anywhere
        self.keep_log = keep_log  # in the outcome, for the JUnit file

    def run(self, job: Path, definition: dict, environment, loader, number: int) -> Outcome:
        import yaml

        outcome = Outcome(job, name=str(definition.get("job_name", job.name)))
        with tempfile.TemporaryDirectory(prefix=f"lava-local.{os.getpid()}.") as work:
            device = Path(work) / "device.yaml"
            device.write_text(environment.from_string(DEVICE_DICTIONARY).render(**definition.get("context", {})))
            # The job id names the dispatcher's own directory and the
            # overlay's place in the guest: unique to this process.
            job_id = f"{os.getpid()}{number:03d}"
            log = Path(work) / "log"
            command = ["lava-run", "--job-id", job_id, "--output-dir", f"{work}/output", "--device", str(device), str(job.resolve())]
            # libguestfs writes LAVA's overlay disk in a QEMU of its own,
            # which hangs under KVM where nested KVM does not work.
            # Its appliance, built once from this machine's kernel, is kept
            # in the cache rather than in TMPDIR; its scratch files go in
            # the job's work directory, removed (or swept) with it.
            env = dict(os.environ, LIBGUESTFS_BACKEND_SETTINGS="force_tcg", LIBGUESTFS_CACHEDIR=str(cache_dir()),
                       LIBGUESTFS_TMPDIR=work)
            started = time.monotonic()
            with open(log, "wb") as out:
                try:
                    # What is left of its group after it, such as a QEMU
                    # that outlived its dispatcher, is ended too.
                    # lava-run ends its QEMU on SIGTERM: sent to it when
                    # this process is killed outright, it leaves nothing.
                    ending.run(command, log=out, env=env, grace=STOP_GRACE, death_signal=signal.SIGTERM)
                except ending.Stopping:
                    outcome.error = "stopped"
                    return outcome
            outcome.seconds = time.monotonic() - started
            read_results(outcome, log, Path(work) / "output" / "result.yaml", yaml, loader)
            if self.keep_log:
                outcome.log = log.read_text(errors="replace")
            if self.logs is not None:
                write_output("--logs", self.logs / f"{job.stem}.log", log.read_bytes())
            shutil.rmtree(f"/var/lib/lava/dispatcher/tmp/{job_id}", ignore_errors=True)
        return outcome

    @staticmethod
    def stop() -> None:
        """Cancels the running jobs: lava-run ends QEMU when told to."""
        ending.CHILDREN.stop_all(STOP_GRACE)


# How long lava-run has to cancel its job before it is killed.
STOP_GRACE = 60


# The mark of a test definition's own result among the cases, when its run
# ended before its last step.
WHOLE_DEFINITION = " (the whole definition)"


def read_results(outcome: Outcome, log: Path, result: Path, yaml, loader) -> None:
    """Each case's result, from the `results` lines of lava-run's log (the
    output directory's result.yaml has the job's alone)."""
    failing = []
    target = []
    for line in log.read_text(errors="replace").splitlines():
        if '"lvl": "target"' in line:
            target.append(line)
        if '"lvl": "results"' not in line:
            continue
        try:
            message = yaml.load(line, Loader=loader)["msg"]
        except (yaml.YAMLError, KeyError, TypeError):
            continue
        case, definition, value = message.get("case"), message.get("definition"), message.get("result")
        if definition != "lava":
            outcome.cases.append((str(case), str(value)))
            if value != "pass":
                failing.append(str(case))
        elif case == "job":
            outcome.job_result = str(value)
            outcome.error = str(message.get("error_msg", ""))
        elif re.fullmatch(r"\d+_.+", str(case)) and value != "pass":
            # A test definition whose run ended before its last step.
            outcome.cases.append((f"{case}{WHOLE_DEFINITION}", str(value)))
    if result.is_file() and outcome.job_result == "no result":
        recorded = yaml.load(result.read_text(), Loader=loader) or {}
        outcome.job_result = str(recorded.get("result", "no result"))
        outcome.error = str(recorded.get("error_msg", ""))
    for line in target:
        try:
            text = str(yaml.load(line, Loader=loader)["msg"])
        except (yaml.YAMLError, KeyError, TypeError):
            continue
        if any(text.startswith(f"{case}: ") for case in failing):
            outcome.notes.append(text)


def report(outcomes: list[Outcome], seconds: float) -> int:
    passed = failed = 0
    no_verdict = False
    for outcome in outcomes:
        print(f"\n=== {outcome.job}: {outcome.name}")
        # A case is failed only by the program's own verdict: "unknown"
        # (a program that ended neither 0 nor 1), "skip", or a definition
        # whose run ended before its last step give none.
        unjudged = []
        for case, value in outcome.cases:
            print(f"  {case}: {value}")
            if value == "pass":
                passed += 1
            elif value == "fail" and not case.endswith(WHOLE_DEFINITION):
                failed += 1
            else:
                unjudged.append(case)
        for note in outcome.notes:
            print(f"    {note}")
        error = f": {outcome.error.strip()}" if outcome.error.strip() else ""
        print(f"  job: {outcome.job_result}{error} ({outcome.seconds:.1f} s)")
        if job_no_verdict(outcome):
            say(f"{outcome.job}: no verdict: {job_no_verdict(outcome)}")
        elif unjudged:
            say(f"{outcome.job}: no verdict in {', '.join(unjudged)}: the program gave none of its own")
        no_verdict = no_verdict or bool(unjudged) or not outcome.cases or outcome.job_result != "pass"
    print(f"\nlava-local: {len(outcomes)} jobs in {seconds:.1f} s: {passed} cases passed, {failed} failed")
    if failed:
        return 1
    return 2 if no_verdict else 0


def job_no_verdict(outcome: Outcome) -> str:
    """Why the job itself gave no verdict (it ended otherwise than pass, or
    before any case), or "" when it did."""
    if outcome.cases and outcome.job_result == "pass":
        return ""
    error = f": {outcome.error.strip()}" if outcome.error.strip() else ""
    return f"LAVA's result of the job is {outcome.job_result}{error}"


def write_junit(path: Path, outcomes: list[Outcome]) -> None:
    """The outcomes as JUnit XML: a suite a job, a case a case; a
    definition that ended early, and a job without a verdict, errors of
    their own."""
    from . import junit

    suites = []
    for outcome in outcomes:
        cases = [(case, value) for case, value in outcome.cases if not case.endswith(WHOLE_DEFINITION)]
        early = tuple(case.removesuffix(WHOLE_DEFINITION) for case, _ in outcome.cases if case.endswith(WHOLE_DEFINITION))
        properties = (("job", str(outcome.job)), ("job_name", outcome.name), ("lava_result", outcome.job_result),
                      ("seconds", f"{outcome.seconds:.1f}"))
        suites.append(junit.lava_suite(outcome.job.stem, cases, outcome.log, job_no_verdict(outcome),
                                       outcome.seconds, properties, early))
    junit.write(path, suites, "lava-local")
