"""Hosts for the lab's tests, on this machine: a server host and other
hosts, each a network namespace of its own with addresses of its own,
linked to the server's bridge by a veth pair; made by the test and
removed by it, nothing but their addresses and loopback contacted.

The server's bridge has two addresses: LISTENED, which the test's lab
serves (`up --listen`), and ASIDE, which it does not. A host is on the
first's network, or (aside=True) on the second's only. A host other than
the server runs its commands in a mount and UTS namespace of their own
too: its host name is its own, and so is the directory a joined host
keeps its state in, so that two hosts on one kernel do not share it; it
has no name server."""
from __future__ import annotations

import contextlib
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
NETWORK = "10.211.0"  # the lab's network: the server .1, the hosts .2, .3, ...
ASIDE_NETWORK = "10.211.1"  # the server's other address, .1, and the hosts aside
LISTENED = f"{NETWORK}.1"
ASIDE = f"{ASIDE_NETWORK}.1"
PREFIX = "tsc-lab-"  # the namespaces' names
JOINED = Path("/var/lib/lava-lab-host")
CLONE_NEWNET = 0x40000000


def host_tools() -> str | None:
    """Installs what the hosts are made with when it is missing (ip from
    iproute2, which a minimal Debian lacks; nsenter from util-linux), and
    what a person and an attacker use there (lavacli, openssl), as
    the tools install what they need, and the lab with its proxy: a host
    reaches no archive, so a tool run there could not install it itself.
    Why it cannot be had, or None."""
    sys.path.insert(0, str(REPO / "tools"))
    from kernel.lab import lab, lab_up
    from kernel.process import packages
    from kernel.process.errors import NoVerdict

    try:
        packages.need("ip=iproute2", "nsenter=util-linux", "lavacli=lavacli", "openssl=openssl", *lab.lab_needs(),
                      *lab_up.PROXY_NEEDS)
    except NoVerdict as error:
        return str(error)
    return None


def ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)


class Hosts(contextlib.AbstractContextManager):
    """The server host and the others, by name; removed on the way out."""

    def __init__(self, names: list[str], aside: tuple[str, ...] = ()) -> None:
        self.names = names
        self.aside = aside
        self.scratch = Path(tempfile.mkdtemp(prefix="lab-hosts."))
        self.made_joined = False

    def namespace(self, name: str) -> str:
        return PREFIX + name

    def __enter__(self) -> Hosts:
        missing = host_tools()
        if missing:
            raise RuntimeError(f"no hosts can be made here: {missing}")
        self.remove()  # what a run stopped by SIGKILL left
        try:
            self.make()
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *_exc: object) -> None:
        self.remove()
        shutil.rmtree(self.scratch, ignore_errors=True)
        if self.made_joined:
            with contextlib.suppress(OSError):
                JOINED.rmdir()

    def make(self) -> None:
        server = self.namespace("server")
        ip("netns", "add", server)
        ip("-n", server, "link", "set", "lo", "up")
        ip("-n", server, "link", "add", "br0", "type", "bridge")
        ip("-n", server, "addr", "add", f"{LISTENED}/24", "dev", "br0")
        ip("-n", server, "addr", "add", f"{ASIDE}/24", "dev", "br0")
        ip("-n", server, "link", "set", "br0", "up")
        for number, name in enumerate(self.names, start=2):
            namespace = self.namespace(name)
            ip("netns", "add", namespace)
            ip("-n", namespace, "link", "set", "lo", "up")
            ip("-n", server, "link", "add", self.link(name), "type", "veth", "peer", "name", "eth0", "netns", namespace)
            ip("-n", server, "link", "set", self.link(name), "master", "br0", "up")
            network = ASIDE_NETWORK if name in self.aside else NETWORK
            ip("-n", namespace, "addr", "add", f"{network}.{number}/24", "dev", "eth0")
            ip("-n", namespace, "link", "set", "eth0", "up")
            # As a real host has one: LAVA's dispatcher finds its own
            # address through it. The server routes nowhere on.
            ip("-n", namespace, "route", "add", "default", "via", ASIDE if name in self.aside else LISTENED)
            (self.scratch / name).mkdir(mode=0o700)
        # No name server on the hosts: a look-up (LAVA's dispatcher makes
        # some as it starts) fails at once, rather than waiting for one
        # that no route leads to.
        (self.scratch / "resolv.conf").write_text("# the test's hosts resolve no names\nnameserver 127.0.0.1\n")
        if not JOINED.exists():
            JOINED.mkdir(mode=0o700, parents=True)
            self.made_joined = True

    @staticmethod
    def link(name: str) -> str:
        return f"v-{name}"[:15]

    def remove(self) -> None:
        for name in ["server", *self.names]:
            subprocess.run(["ip", "netns", "delete", self.namespace(name)], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60, check=False)

    def on_server(self, argv: list[str]) -> list[str]:
        """ARGV run on the server host: its network, this machine's files."""
        return ["nsenter", f"--net=/run/netns/{self.namespace('server')}", "--", *argv]

    def on(self, name: str, argv: list[str]) -> list[str]:
        """ARGV run on the host NAME: its network, its host name, its own
        directory of a joined host's state."""
        script = 'hostname "$0" && mount --bind "$1" "$2" && mount --bind "$3" /etc/resolv.conf && shift 3 && exec "$@"'
        return ["nsenter", f"--net=/run/netns/{self.namespace(name)}", "--", "unshare", "--mount", "--uts",
                "--propagation", "private", "--", "/bin/sh", "-c", script, name, str(self.scratch / name),
                str(JOINED), str(self.scratch / "resolv.conf"), *argv]

    def cut(self, name: str) -> None:
        """The host's link to the server goes down, at the host's end: what
        it sends fails at once, and nothing reaches it."""
        ip("-n", self.namespace(name), "link", "set", "eth0", "down")

    def mend(self, name: str) -> None:
        ip("-n", self.namespace(name), "link", "set", "eth0", "up")
        ip("-n", self.namespace(name), "route", "replace", "default", "via",
           ASIDE if name in self.aside else LISTENED)

    @contextlib.contextmanager
    def inside(self, name: str):
        """This thread in the host's network namespace, for a while: the
        sockets it makes meanwhile are the host's."""
        libc = ctypes.CDLL(None, use_errno=True)
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        try:
            with open(f"/run/netns/{self.namespace(name)}") as other:
                if libc.setns(other.fileno(), CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns")
            try:
                yield
            finally:
                libc.setns(own, CLONE_NEWNET)
        finally:
            os.close(own)

    def token_file(self, name: str, text: str) -> Path:
        """A token file for the host NAME, root's alone, as a server's
        admin hands it over."""
        path = self.scratch / f"{name}.token"
        descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as out:
            out.write(text)
        return path


class Capture(threading.Thread):
    """Every frame that crosses the server's bridge while it runs, as a
    packet socket of the server host sees them (up to MOST bytes)."""

    MOST = 256 << 20
    ETH_P_ALL = 0x0003

    def __init__(self, hosts: Hosts) -> None:
        super().__init__(daemon=True)
        with hosts.inside("server"):
            self.socket = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_ALL))
            self.socket.bind(("br0", 0))
        self.socket.settimeout(0.5)
        self.frames = bytearray()
        self.stopping = threading.Event()

    def run(self) -> None:
        while not self.stopping.is_set():
            try:
                frame = self.socket.recv(65536)
            except TimeoutError:
                continue
            except OSError:
                return
            if len(self.frames) < self.MOST:
                self.frames += frame

    def stop(self) -> bytes:
        self.stopping.set()
        self.join(5)
        self.socket.close()
        return bytes(self.frames)


# Run on a host: 0 when a TCP connection to ARGV[1]:ARGV[2] is taken,
# 1 when refused or unanswered within 3 s.
PROBE = """\
import socket, sys
try:
    socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=3).close()
except OSError:
    sys.exit(1)
"""


def reaches(hosts: Hosts, name: str, address: str, port: int) -> bool:
    argv = ["/usr/bin/python3", "-c", PROBE, address, str(port)]
    command = hosts.on_server(argv) if name == "server" else hosts.on(name, argv)
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                          check=False).returncode == 0


def host_kernel(scratch: Path) -> Path:
    """This machine's kernel from /boot as a kernel directory of the
    cache's layout, its modules and config linked in place."""
    sys.path.insert(0, str(REPO / "tools"))
    from kernel.process import packages

    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    packages.need(f"/boot/vmlinuz-*=linux-image-{arch}")
    image = sorted(Path("/boot").glob("vmlinuz-*"))[-1]
    release = image.name.removeprefix("vmlinuz-")
    kernel = scratch / "host-kernel"
    (kernel / "modules" / "lib" / "modules").mkdir(parents=True)
    (kernel / "vmlinuz").symlink_to(image)
    (kernel / "modules" / "lib" / "modules" / release).symlink_to(f"/lib/modules/{release}")
    (kernel / "package").write_text(f"linux-image-{release} (this machine's)\n")
    return kernel


def host_job(scratch: Path) -> Path | None:
    """A passing LAVA job for this machine's kernel, as tools/lava-local
    writes it; None when it could not be written."""
    arch = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True, check=True).stdout.strip()
    done = subprocess.run([str(REPO / "tools" / "lava-local"), "--write-jobs", str(scratch / "jobs"), "--arch", arch,
                           str(host_kernel(scratch))], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=1800, check=False)
    job = Path(done.stdout.strip())
    return job if done.returncode == 0 and job.is_file() else None
