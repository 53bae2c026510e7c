"""check-runtime's container mode: the runs in containers of a container
runtime (podman, Docker, an OCI runtime with a bundle, systemd-nspawn,
LXC), each from a root file system made for the run under its scratch
directory (the program and the control probe of the build, a static
/bin/true, nothing of the host). Each kind's driver turns a run into the
runtime's command line; the runs are then contained and judged as any
other (runtime.py). What the runtime keeps (podman's storage, runc's
state, a Docker daemon started for the run) goes under the scratch
directory too; what it leaves elsewhere all the same (cgroups in the v1
hierarchies, a daemon's directories under /run, /etc/docker/key.json) is
found by a ledger of what was there before and removed."""
from __future__ import annotations

import contextlib
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import time
from pathlib import Path

from ..process import containment, ending
from ..process.scratch import unmount_below
from ..process.errors import NoVerdict

KINDS = ("podman", "docker", "oci", "nspawn", "lxc")
PROGRAM, PROBE = "trace-survival-check", "runtime-probe"
# Where the root file system puts the executables: on every container's
# default PATH, so that the run by bare name finds the program there.
BIN = "/bin"
PATH = "/usr/bin:/bin"
# containers-common's profile (Debian's golang-github-containers-common),
# which podman applies by default and an OCI bundle may be given.
CONTAINERS_PROFILE = Path("/usr/share/containers/seccomp.json")
# The lock that container runs on this machine take turns on: the ledger
# of what a runtime leaves outside the scratch directory is only true of
# one run at a time.
LOCK = Path("/run/lock/trace-survival-check-containers.lock")
# What a container runtime may leave outside the run's own directories.
OUTSIDE = ("/run/libpod", "/run/containers", "/var/lib/containers", "/run/docker", "/run/containerd",
           "/var/run/docker.sock", "/etc/docker/key.json", "/var/lib/docker", "/run/systemd/nspawn",
           "/run/lxc", "/var/lib/lxc")
CGROUPS = Path("/sys/fs/cgroup")
# Limits of a podman container that a host without CAP_SYS_RESOURCE can
# set (podman's own, a million open files, are above such a host's hard
# limit): the trace link does not depend on them.
PODMAN_LIMITS = ("--ulimit", "nofile=1024:1024", "--ulimit", "nproc=4096:4096")
# A started daemon: how long it may take to answer, and to stop.
DAEMON_START, DAEMON_STOP = 60, 20


# The root file system.


def write_root(root: Path, executables: dict[str, Path]) -> None:
    """ROOT with the executables (in-container name: host file) in /bin,
    the empty directories a runtime mounts on, and nothing else: no
    library, no shell, no file of the host's /etc."""
    for directory in ("bin", "usr", "proc", "dev", "sys", "tmp", "etc", "run", "root"):
        (root / directory).mkdir(parents=True, exist_ok=True)
    (root / "tmp").chmod(0o1777)
    for name, source in executables.items():
        target = root / BIN.lstrip("/") / name
        shutil.copyfile(source, target)
        target.chmod(0o755)


# The OCI bundle.


# The host's architecture as seccomp profiles name it: the profile's own
# name of the architecture (its "arches"), and libseccomp's.
SECCOMP_ARCHES = {"x86_64": ("amd64", "SCMP_ARCH_X86_64"), "aarch64": ("arm64", "SCMP_ARCH_AARCH64"),
                  "ppc64le": ("ppc64le", "SCMP_ARCH_PPC64LE"), "s390x": ("s390x", "SCMP_ARCH_S390X"),
                  "riscv64": ("riscv64", "SCMP_ARCH_RISCV64"), "i686": ("x86", "SCMP_ARCH_X86")}


def _kernel_at_least(wanted: str, release: str) -> bool:
    def numbers(text: str) -> tuple[int, ...]:
        return tuple(int(n) for n in re.findall(r"[0-9]+", text)[:2])

    return numbers(release) >= numbers(wanted)


def oci_seccomp(profile: dict, capabilities: list[str], machine: str, release: str) -> dict:
    """A seccomp profile in containers-common's (and Docker's) form as the
    OCI configuration's linux.seccomp, as podman turns it for a container
    with CAPABILITIES on this host's MACHINE and kernel RELEASE: the rules
    whose includes hold (every capability, the architecture, the kernel)
    and whose excludes do not."""
    if machine not in SECCOMP_ARCHES:
        raise NoVerdict(f"no seccomp architecture known for this host's {machine}")
    arch, scmp = SECCOMP_ARCHES[machine]
    architectures = [scmp]
    for entry in profile.get("archMap") or []:
        if entry.get("architecture") == scmp:
            architectures += entry.get("subArchitectures") or []
    rules = []
    for rule in profile.get("syscalls") or []:
        includes, excludes = rule.get("includes") or {}, rule.get("excludes") or {}
        if any(cap not in capabilities for cap in includes.get("caps") or []):
            continue
        if includes.get("arches") and arch not in includes["arches"]:
            continue
        if includes.get("minKernel") and not _kernel_at_least(includes["minKernel"], release):
            continue
        if arch in (excludes.get("arches") or []) or set(excludes.get("caps") or []) & set(capabilities):
            continue
        kept = {"names": list(rule.get("names") or [rule["name"]]), "action": rule["action"]}
        if rule.get("args"):
            kept["args"] = rule["args"]
        if "errnoRet" in rule:
            kept["errnoRet"] = rule["errnoRet"]
        rules.append(kept)
    made = {"defaultAction": profile["defaultAction"], "architectures": architectures, "syscalls": rules}
    if "defaultErrnoRet" in profile:
        made["defaultErrnoRet"] = profile["defaultErrnoRet"]
    return made


def run_cgroup(name: str) -> str:
    """The cgroup NAME below this process's own, as the v2 hierarchy
    names it (for a runtime's cgroup parent); "" with no v2 hierarchy."""
    try:
        own = next((line[3:] for line in Path("/proc/self/cgroup").read_text().splitlines() if line.startswith("0::")), None)
    except OSError:
        return ""
    return "" if own is None else f"{own.rstrip('/')}/{name}"


def oci_config(base: dict, root: Path, argv: list[str], cwd: str, seccomp: dict | None) -> dict:
    """BASE (`runc spec`'s default configuration) for one run: its root,
    its command, no terminal (the run's streams are pipes), and SECCOMP
    as its linux.seccomp when given (none, as runc spec makes it, else)."""
    config = json.loads(json.dumps(base))
    config["root"] = {"path": str(root), "readonly": True}
    process = config["process"]
    process.update(terminal=False, args=list(argv), cwd=cwd, env=[f"PATH={PATH}"])
    process.pop("consoleSize", None)
    linux = config.setdefault("linux", {})
    linux.pop("seccomp", None)
    if seccomp is not None:
        linux["seccomp"] = seccomp
    return config


def load_profile(path: Path) -> dict:
    try:
        profile = json.loads(path.read_text())
    except (OSError, ValueError) as error:
        raise NoVerdict(f"cannot read the seccomp profile {path}: {getattr(error, 'strerror', None) or error}") from None
    if not isinstance(profile, dict) or "defaultAction" not in profile:
        raise NoVerdict(f"the seccomp profile {path} has no defaultAction: not a seccomp profile")
    return profile


# What is left outside the run's directories.


def _cgroup_tops() -> set[Path]:
    """The cgroups at the top of each hierarchy: of the v2 one mounted on
    CGROUPS, or of each one mounted below it (v1, and hybrid)."""
    found: set[Path] = set()
    hierarchies = [CGROUPS] if filesystem(CGROUPS) == "cgroup2" else None
    with contextlib.suppress(OSError):
        for hierarchy in hierarchies or list(CGROUPS.iterdir()):
            with contextlib.suppress(OSError):
                found |= {entry for entry in hierarchy.iterdir() if entry.is_dir() and not entry.is_symlink()}
    return found


class Ledger:
    """What was outside before a container run, to remove what the run
    added: the runtime's directories and files, and the cgroups it made
    at the top of any hierarchy (only once empty)."""

    def __init__(self) -> None:
        self.paths = {path for path in OUTSIDE if os.path.lexists(path)}
        self.cgroups = _cgroup_tops()

    def clear(self) -> list[str]:
        """Removes what was not there before; what it removed, named."""
        removed = []
        for path in OUTSIDE:
            if path in self.paths or not os.path.lexists(path):
                continue
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                with contextlib.suppress(OSError):
                    os.unlink(path)
            removed.append(path)
        groups: dict[str, int] = {}
        for group in sorted(_cgroup_tops() - self.cgroups):
            # Another check-runtime's runs (not in containers, which take
            # turns) make theirs meanwhile: not this run's to remove.
            other = re.fullmatch(r"check-runtime\.([0-9]+)\..*", group.name)
            if other and int(other[1]) != os.getpid():
                continue
            if _remove_cgroup(group):
                groups[group.name] = groups.get(group.name, 0) + 1
        if groups:
            counts = sorted(set(groups.values()))
            where = f"{counts[0]} hierarchies" if len(counts) == 1 else "the hierarchies"
            removed.append(f"the cgroups {', '.join(sorted(groups))} (in {where})")
        return removed


def _remove_cgroup(group: Path) -> bool:
    inner = sorted((p for p in group.rglob("*") if p.is_dir()), key=lambda p: len(p.parts), reverse=True)
    for directory in [*inner, group]:
        with contextlib.suppress(OSError):
            directory.rmdir()
    return not group.exists()


# The kinds.


class Container:
    """One kind's driver: `prepare` once before the runs (the root file
    system, a daemon, an image), `command` per run (the runtime's command
    line that runs ARGV in CWD inside), `without` the same prefix with a
    part of the confinement removed (for the diagnosis), `clean` once at
    the end, whatever happened."""

    def __init__(self, prefix: list[str], work: Path, executables: dict[str, Path], seccomp: Path | None = None) -> None:
        self.prefix, self.work, self.executables, self.seccomp = list(prefix), work, executables, seccomp
        self.root = work / "root"
        self.tag = f"check-runtime.{os.getpid()}"
        self.number = 0
        self.dropped = False  # the seccomp profile left out, for the diagnosis

    def prepare(self) -> None:
        write_root(self.root, self.executables)

    def name(self) -> str:
        self.number += 1
        return f"{self.tag}.{self.number}"

    def command(self, prefix: list[str], argv: list[str], cwd: str, cgroup: str) -> list[str]:
        """The command line of one run: ARGV in CWD inside the container,
        whose processes go in CGROUP (the run's own, as the v2 hierarchy
        names it; "" with none), where the run's end kills them."""
        raise NotImplementedError

    def without(self) -> list[tuple[str, str, list[str], bool]]:
        """The confinement's parts that can be removed: how the run goes
        without it, the part, the prefix without it, and whether the
        bundle's seccomp profile goes (OCI). Options go last: a runtime
        takes the last of an option given twice."""
        return []

    def clean(self) -> None:
        pass

    def spared(self) -> frozenset[int]:
        """The processes of a daemon this driver started, which the runs'
        ends leave to it."""
        return frozenset()


def _after_run(prefix: list[str], *words: str) -> list[str]:
    """PREFIX (`podman ... run ...`) with WORDS as the first options of
    its `run` (a run option after the global ones)."""
    at = prefix.index("run") + 1 if "run" in prefix else len(prefix)
    return [*prefix[:at], *words, *prefix[at:]]


class Podman(Container):
    """`podman [...] run [...]` with --rootfs; its storage, run and
    temporary directories under the scratch directory, so that nothing
    of /var/lib/containers or /run/libpod is touched."""

    def prepare(self) -> None:
        super().prepare()
        if "run" not in self.prefix:
            raise NoVerdict("a podman prefix is `podman [OPTIONS] run [OPTIONS]`: it has no run")
        for directory in ("storage", "runroot", "tmp"):
            (self.work / "podman" / directory).mkdir(parents=True)

    def _global(self) -> list[str]:
        place = self.work / "podman"
        return ["--root", str(place / "storage"), "--runroot", str(place / "runroot"), "--tmpdir", str(place / "tmp"),
                "--events-backend", "file"]

    def command(self, prefix: list[str], argv: list[str], cwd: str, cgroup: str) -> list[str]:
        # The network is none: a container network (netavark's, CNI's)
        # is not what is judged, and would leave its namespace and rules.
        prefix = _after_run(prefix, "--rm", "--name", self.name(), "--network=none", *PODMAN_LIMITS,
                            *(["--cgroup-parent", cgroup] if cgroup else []))
        return [prefix[0], *self._global(), *prefix[1:], "--workdir", cwd, "--rootfs", str(self.root), *argv]

    def without(self) -> list[tuple[str, str, list[str], bool]]:
        return [("with seccomp=unconfined", "its seccomp profile", [*self.prefix, "--security-opt", "seccomp=unconfined"], False),
                ("with CAP_SYS_PTRACE added", "its capabilities", [*self.prefix, "--cap-add", "SYS_PTRACE"], False)]

    def clean(self) -> None:
        if (self.work / "podman" / "storage").exists():
            ending.run([self.prefix[0], *self._global(), "rm", "--all", "--force"], 60)
        unmount_below(self.work)


class Docker(Container):
    """`docker run [...]` from an image imported from the root file system
    (`docker import`: nothing is pulled). The daemon that answers on the
    default socket is used and left as it was; with none, one is started
    for the run, its data, state and socket under the scratch directory,
    and stopped at the end."""

    def __init__(self, *args, **options) -> None:
        super().__init__(*args, **options)
        self.image = f"{self.tag.replace('.', '-')}:run"
        self.client: list[str] = [self.prefix[0]]
        self.daemon: subprocess.Popen | None = None
        self.daemon_group: containment.Cgroup | None = None
        self.imported = False

    def prepare(self) -> None:
        super().prepare()
        if "run" not in self.prefix:
            raise NoVerdict("a docker prefix is `docker [OPTIONS] run [OPTIONS]`: it has no run")
        if not self._answers(self.client, 15):
            self._start_daemon()
        archive = self.work / "root.tar"
        with tarfile.open(archive, "w") as tar:
            tar.add(self.root, arcname=".")
        status, _, err = ending.run([*self.client, "import", str(archive), self.image], 120)
        if status != 0:
            raise NoVerdict(f"docker import failed: {_last(err)}")
        self.imported = True

    def _answers(self, client: list[str], seconds: float) -> bool:
        status, _, _ = ending.run([*client, "version", "--format", "{{.Server.Version}}"], seconds)
        return status == 0

    def _start_daemon(self) -> None:
        dockerd = shutil.which("dockerd")
        if dockerd is None:
            raise NoVerdict("no Docker daemon answers, and there is no dockerd to start one (docker.io)")
        place = self.work / "docker"
        place.mkdir()
        socket = place / "docker.sock"
        # No bridge and no iptables rules: the runs have no network, and
        # the host's is not to be changed.
        args = [dockerd, "--data-root", str(place / "data"), "--exec-root", str(place / "exec"),
                "--pidfile", str(place / "docker.pid"), "-H", f"unix://{socket}", "--iptables=false", "--bridge=none"]
        root = containment.cgroup2_root()
        if root is not None:
            self.daemon_group = containment.Cgroup(root, f"{self.tag}.dockerd")
        log = open(place / "dockerd.log", "wb")
        # containerd writes its stacks to TMPDIR as it is stopped: the
        # daemon's own directory, removed with the run's.
        env = dict(os.environ, TMPDIR=str(place))
        try:
            daemon = self.daemon = ending.start(args, stdout=log, stderr=log, death_signal=signal.SIGKILL, env=env,
                                       setup=self.daemon_group.join if self.daemon_group else None)
        finally:
            log.close()
        self.client = [self.prefix[0], "-H", f"unix://{socket}"]
        deadline = time.monotonic() + DAEMON_START
        while time.monotonic() < deadline and daemon.poll() is None:
            if socket.exists() and self._answers(self.client, 10):
                return
            time.sleep(0.2)
        said = (place / "dockerd.log").read_text(errors="replace")
        raise NoVerdict(f"dockerd did not start: {_last(said) or 'it said nothing'}")

    def spared(self) -> frozenset[int]:
        return frozenset() if self.daemon is None else frozenset({self.daemon.pid})

    def command(self, prefix: list[str], argv: list[str], cwd: str, cgroup: str) -> list[str]:
        prefix = _after_run(prefix, "--rm", "--name", self.name(), "--network=none", "--workdir", cwd,
                            *(["--cgroup-parent", cgroup] if cgroup else []))
        return [*self.client, *prefix[1:], self.image, *argv]

    def without(self) -> list[tuple[str, str, list[str], bool]]:
        return [("with seccomp=unconfined", "its seccomp profile", [*self.prefix, "--security-opt", "seccomp=unconfined"], False),
                ("with CAP_SYS_PTRACE added", "its capabilities", [*self.prefix, "--cap-add", "SYS_PTRACE"], False)]

    def clean(self) -> None:
        if self.daemon is not None or self.imported:
            names = [f"{self.tag}.{n}" for n in range(1, self.number + 1)]
            if names:
                ending.run([*self.client, "rm", "--force", *names], 60)
            if self.imported:
                ending.run([*self.client, "rmi", "--force", self.image], 60)
        if self.daemon is not None:
            # dockerd ends its containers and containerd in order; what it
            # leaves, in its group or its cgroup, is killed.
            ending.end_group(self.daemon, DAEMON_STOP, first="leader")
            ending.CHILDREN.finished(self.daemon)
            if self.daemon_group is not None:
                self.daemon_group.kill()
            ending.reap()
            if self.daemon_group is not None:
                self.daemon_group.remove()
        unmount_below(self.work)


class Oci(Container):
    """An OCI runtime (runc, crun): `PREFIX --root STATE run --bundle B
    NAME`, a bundle per run from `runc spec`'s default configuration,
    with the seccomp profile given (--seccomp) or none, as runc spec has."""

    base: dict = {}
    profile: dict | None = None

    def prepare(self) -> None:
        super().prepare()
        spec = self.work / "spec"
        spec.mkdir()
        runc = shutil.which("runc")
        if runc is None:
            raise NoVerdict("no runc, whose `runc spec` makes the bundle's default configuration (runc)")
        status, _, err = ending.run([runc, "spec", "--bundle", str(spec)], 30)
        if status != 0:
            raise NoVerdict(f"runc spec failed: {_last(err)}")
        self.base = json.loads((spec / "config.json").read_text())
        self.profile = load_profile(self.seccomp) if self.seccomp else None
        (self.work / "oci-state").mkdir()

    def filter(self, profile: dict | None) -> dict | None:
        if profile is None:
            return None
        caps = self.base.get("process", {}).get("capabilities", {}).get("bounding", [])
        return oci_seccomp(profile, caps, os.uname().machine, os.uname().release)

    def command(self, prefix: list[str], argv: list[str], cwd: str, cgroup: str) -> list[str]:
        name = self.name()
        bundle = self.work / "bundles" / name
        bundle.mkdir(parents=True)
        config = oci_config(self.base, self.root, argv, cwd, self.filter(None if self.dropped else self.profile))
        if cgroup:
            config["linux"]["cgroupsPath"] = f"{cgroup}/{name}"
        (bundle / "config.json").write_text(json.dumps(config, indent=1))
        return [*prefix, "--root", str(self.work / "oci-state"), "run", "--bundle", str(bundle), name]

    def without(self) -> list[tuple[str, str, list[str], bool]]:
        return [("without the seccomp profile", "its seccomp profile", self.prefix, True)] if self.profile is not None else []

    def clean(self) -> None:
        for number in range(1, self.number + 1):
            name = f"{self.tag}.{number}"
            if (self.work / "oci-state" / name).exists():
                ending.run([*self.prefix, "--root", str(self.work / "oci-state"), "delete", "--force", name], 30)
        unmount_below(self.work)


class Nspawn(Container):
    """systemd-nspawn on a copy of the root file system per run (it locks
    its directory), with no machine registered and no unit of its own
    (there may be no systemd to ask), its default system call filter and
    capabilities."""

    def prepare(self) -> None:
        super().prepare()
        NSPAWN_STATE.mkdir(parents=True, exist_ok=True)

    def command(self, prefix: list[str], argv: list[str], cwd: str, cgroup: str) -> list[str]:
        name = self.name()
        root = self.work / "roots" / name
        shutil.copytree(self.root, root, symlinks=True)
        # nspawn removes its state under /run only from a tmpfs, and says
        # so on the run's standard error where /run is none (as on some
        # virtual machines): there each run gets a tmpfs of its own there,
        # in a mount namespace of its own, which goes with the run.
        private = [] if _tmpfs(NSPAWN_STATE.parent.parent) else [
            "unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
            f'mount -t tmpfs -o mode=0755 tmpfs {NSPAWN_STATE} && exec "$@"', "sh"]
        return [*private, *prefix, "--quiet", "--console=pipe", "--register=no", "--keep-unit", f"--machine={name.replace('.', '-')}",
                f"--directory={root}", f"--chdir={cwd}", f"--setenv=PATH={PATH}", "--", *argv]

    def without(self) -> list[tuple[str, str, list[str], bool]]:
        return [("with ptrace allowed by the system call filter", "its system call filter",
                 [*self.prefix, "--system-call-filter=ptrace"], False),
                ("with CAP_SYS_PTRACE added", "its capabilities", [*self.prefix, "--capability=CAP_SYS_PTRACE"], False)]


NSPAWN_STATE = Path("/run/systemd/nspawn")


def _tmpfs(directory: Path) -> bool:
    return filesystem(directory) == "tmpfs"


def filesystem(directory: Path) -> str:
    """The type of the file system mounted at DIRECTORY or above it."""
    best, kind = "", ""
    with contextlib.suppress(OSError):
        for line in Path("/proc/self/mountinfo").read_text().splitlines():
            fields = line.split(" - ", 1)
            point = fields[0].split(" ")[4]
            if len(fields) == 2 and (str(directory) + "/").startswith(point.rstrip("/") + "/") and len(point) >= len(best):
                best, kind = point, fields[1].split(" ", 1)[0]
    return kind


# Debian's defaults for a container (/etc/lxc/default.conf and the common
# configuration it means), but the network: Debian's is a veth on lxcbr0,
# a bridge that lxc-net makes, which the runs have no use for.
LXC_CONFIG = """\
lxc.include = /usr/share/lxc/config/common.conf
lxc.apparmor.profile = generated
lxc.apparmor.allow_nesting = 1
lxc.net.0.type = empty
lxc.rootfs.path = dir:{root}
lxc.init.cwd = {cwd}
lxc.environment = PATH={path}
lxc.cgroup.relative = 1
"""


class Lxc(Container):
    """lxc-execute (an application container) on a copy of the root file
    system per run, with Debian's default configuration: seccomp and
    AppArmor as the package sets them."""

    def command(self, prefix: list[str], argv: list[str], cwd: str, cgroup: str) -> list[str]:
        name = self.name()
        root = self.work / "roots" / name
        shutil.copytree(self.root, root, symlinks=True)
        config = self.work / "lxc" / f"{name}.conf"
        config.parent.mkdir(exist_ok=True)
        config.write_text(LXC_CONFIG.format(root=root, cwd=cwd, path=PATH))
        return [*prefix, "-n", name, "-P", str(self.work / "lxc"), "-f", str(config), "--", *argv]

    def without(self) -> list[tuple[str, str, list[str], bool]]:
        return [("without the seccomp profile", "its seccomp profile", [*self.prefix, "-s", "lxc.seccomp.profile="], False)]


DRIVERS = {"podman": Podman, "docker": Docker, "oci": Oci, "nspawn": Nspawn, "lxc": Lxc}


def _last(said: str) -> str:
    lines = [line.strip() for line in said.splitlines() if line.strip()]
    return lines[-1][:300] if lines else ""


@contextlib.contextmanager
def taking_turns():
    """The machine's container runs, one at a time."""
    LOCK.parent.mkdir(parents=True, exist_ok=True)
    with open(LOCK, "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def free_space(directory: Path, needed: int) -> None:
    """No verdict when DIRECTORY's file system has less than NEEDED bytes
    free: a root file system (and a runtime's storage) would not fit."""
    try:
        stat = os.statvfs(directory)
    except OSError as error:
        raise NoVerdict(f"cannot read the free space of {directory}: {error.strerror}") from None
    if stat.f_bavail * stat.f_frsize < needed:
        free = stat.f_bavail * stat.f_frsize // 1024
        raise NoVerdict(f"no room for the container's root file system under {directory}: {free} KiB free")


def hybrid_cgroups() -> str | None:
    """Why crun cannot run here, when the host's cgroups are hybrid (the
    controllers in v1 hierarchies, an empty v2 one at
    /sys/fs/cgroup/unified), which crun 1.8 refuses; None otherwise."""
    if filesystem(CGROUPS) != "cgroup2" and filesystem(CGROUPS / "unified") == "cgroup2":
        return ("crun refuses this host's hybrid cgroups (the controllers in v1 hierarchies, an empty v2 one at "
                "/sys/fs/cgroup/unified): \"cgroups in hybrid mode not supported\"")
    return None
