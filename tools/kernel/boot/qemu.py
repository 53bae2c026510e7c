"""Booting a guest under QEMU, with a time-out, and what came back.

The guest has no network, no disk and no display; with panic=-1 on the
command line and -no-reboot, a kernel panic ends QEMU at once instead of
waiting for the time-out. QEMU is stopped on every way out of boot(),
signals included, and dies with this process if that is killed outright.
"""
from __future__ import annotations

import dataclasses
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import ClassVar

from ..debian import release_root
from ..process import ending
from ..process.errors import NoVerdict
from ..process.packages import need
from . import image as image_kind
from .channels import Boot, Guest, kernel_spoke

# The signals check-kernel turns into an orderly stop.
STOP_SIGNALS = ending.STOP_SIGNALS


@dataclasses.dataclass(frozen=True)
class Qemu:
    """A guest that qemu-system-* boots, as a guest declares it: the
    emulator, its machine, and what this boot kind knows of the host."""

    binary: str  # "qemu-system-x86_64"
    package: str  # the Debian package that brings it, "qemu-system-x86"
    machine: str  # -M
    cpu: str | None = None  # -cpu, or None for QEMU's default
    firmware: str | None = None  # -bios, or None for the machine's own
    # QEMU's -smp: the number of CPUs. Two, so that the program's threads
    # can run at once, unless the machine cannot boot with more than one.
    smp: int = 2
    kvm_hosts: tuple[str, ...] = ()  # the host machines (uname -m) on which --kvm runs it
    # LAVA's name for the architecture: the `arch` of LAVA's QEMU device
    # type (lava-server's device-types/qemu.jinja2), which runs
    # qemu-system-ARCH; None when the device type runs no such emulator.
    lava_arch: str | None = None
    cmdline: tuple[str, ...] = ()  # further kernel arguments the guest always needs
    # The newer Debian release whose `package` runs the guest when this
    # machine's QEMU cannot ("trixie"), from a private root of that release
    # (tools/kernel/debian/release_root.py) that holds `extra` too (its firmware).
    release: str = ""
    extra: tuple[str, ...] = ()

    emulator: ClassVar[str] = "QEMU"

    def needs(self) -> tuple[str, ...]:
        """What packages.need installs before a boot: without firmware,
        zstd too, which unpacks an EFI zboot image QEMU cannot load
        (`loadable`)."""
        emulator = release_root.NEEDS if self.release else (f"{self.binary}={self.package}",)
        return emulator if self.firmware else (*emulator, "zstd=zstd")

    def command(self) -> list[str]:
        """What starts QEMU: its binary, or the release's private root's."""
        if not self.release:
            return [self.binary]
        return release_root.command(self.release, self.binary, (self.package, *self.extra))

    def prepare(self) -> None:
        """Made before the boot's time-out starts: a private root."""
        self.command()

    def accel(self, kvm: bool) -> str:
        """QEMU's accelerator: TCG, or KVM when asked for and usable."""
        if not kvm:
            return "tcg"
        if os.uname().machine not in self.kvm_hosts:
            raise NoVerdict("--kvm needs a host of the guest's architecture")
        if not os.access("/dev/kvm", os.W_OK):
            raise NoVerdict("--kvm needs /dev/kvm, writable")
        return "kvm"

    def boot(self, guest: Guest, image: Path, initramfs: Path, work: Path, timeout: float, cmdline: list[str],
             accel: str = "tcg") -> Boot:
        return boot(guest, image, initramfs, work, timeout, cmdline, accel)


def qemu_command(guest: Guest, image: Path, initramfs: Path, work: Path, cmdline: list[str], accel: str) -> list[str]:
    """QEMU's command, to run in WORK. The files in WORK go by their names
    alone: a comma in TMPDIR's path would end QEMU's `-chardev
    file,...,path=` option (and a multiboot -initrd's module list), and
    what follows it would be read as options. The image goes as its path,
    which -kernel takes as it is."""
    qemu = guest.boot
    assert isinstance(qemu, Qemu)
    files = {"console": "console.log", "results": "results.log"}
    initramfs = Path(initramfs.name) if Path(initramfs).parent.resolve() == Path(work).resolve() else Path(initramfs).resolve()
    image = Path(image).resolve()
    command = [*qemu.command(), "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none"]
    command += ["-m", "512", "-smp", str(qemu.smp), "-accel", accel]
    command += ["-M", qemu.machine]
    cpu = "host" if accel == "kvm" else qemu.cpu
    if cpu:
        command += ["-cpu", cpu]
    if qemu.firmware:
        command += ["-bios", qemu.firmware]
    channels = guest.channels
    command += [arg.format(**files) for arg in channels.console_args + channels.report_args]
    command += ["-kernel", str(image), "-initrd", str(initramfs), "-append", " ".join(cmdline)]
    return command


# The compressions of an EFI zboot image that QEMU's own loader takes
# off (hw/core/loader.c); a guest booted without firmware, which would run
# the image's own decompressor, gets any other unpacked first.
QEMU_UNPACKS = ("gzip",)


def loadable(guest: Guest, image: Path, work: Path) -> Path:
    """The image as QEMU's -kernel takes it for this guest: as it is, or,
    without firmware, an EFI zboot image of a compression QEMU does not
    read unpacked into WORK (its EFI application, which QEMU loads as the
    kernel)."""
    qemu = guest.boot
    assert isinstance(qemu, Qemu)
    if qemu.firmware:
        return image
    with open(image, "rb") as stream:
        head = stream.read(64)
        wrapper = image_kind.zboot(head)
        if wrapper is None or wrapper[0] in QEMU_UNPACKS:
            return image
        compression, offset, size = wrapper
        stream.seek(offset)
        payload = stream.read(size)
    # zstd: Debian's loong64 images.
    if compression != "zstd":
        raise NoVerdict(f"{image} is an EFI zboot image of {compression}, which this tool cannot unpack for QEMU")
    need("zstd=zstd")
    packed, unpacked = work / "kernel.efi.zst", work / "kernel.efi"
    packed.write_bytes(payload)
    status, _, err = ending.run(["zstd", "-d", "-q", "-f", str(packed), "-o", str(unpacked)], 60)
    packed.unlink()
    if status != 0:
        raise NoVerdict(f"{image}: its zstd payload does not unpack: {err.strip() or f'status {status}'}")
    return unpacked


def run(command: list[str], work: Path, timeout: float) -> int | None:
    """Runs an emulator with its output in work/emulator.log; its status,
    or None when it did not end within `timeout` seconds."""
    with open(work / "emulator.log", "wb") as log:
        status, _, _ = ending.run(command, timeout, log=log, cwd=work, grace=5, death_signal=signal.SIGKILL)
    return status


def read(path: Path) -> str:
    try:
        return path.read_bytes().decode(errors="replace")
    except FileNotFoundError:
        return ""


def collect(status: int | None, work: Path) -> Boot:
    return Boot(status, read(work / "results.log"), read(work / "console.log"), read(work / "emulator.log"))


def boot(guest: Guest, image: Path, initramfs: Path, work: Path, timeout: float, cmdline: list[str],
         accel: str = "tcg") -> Boot:
    # Emptied before each boot: a second boot of the same run reads its own.
    (work / "results.log").write_bytes(b"")
    (work / "console.log").write_bytes(b"")
    command = qemu_command(guest, loadable(guest, image, work), initramfs, work, cmdline, accel)
    return collect(run(command, work, timeout), work)


# Seconds for a kernel under KVM to say its first line: under KVM a few
# tenths of a second, under TCG a second or two.
KVM_PROBE = 10


def kvm_probe(guest: Guest, image: Path, initramfs: Path, work: Path, cmdline: list[str],
              seconds: float = KVM_PROBE) -> str | None:
    """Whether KVM runs the guest's kernel here, from the first seconds of
    its boot, ended as soon as the kernel says its first line: None when
    it did, else what happened instead. A host can offer /dev/kvm and run
    a guest's firmware, and yet never run its kernel."""
    (work / "console.log").write_bytes(b"")
    (work / "results.log").write_bytes(b"")
    command = qemu_command(guest, loadable(guest, image, work), initramfs, work, cmdline, "kvm")
    with open(work / "emulator.log", "wb") as log:
        child = ending.start(command, stdout=log, stderr=subprocess.STDOUT, cwd=work, death_signal=signal.SIGKILL)
        try:
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline and child.poll() is None and not kernel_spoke(read(work / "console.log")):
                time.sleep(0.05)
            ended = child.poll()  # by itself, before it was ended
        finally:
            with ending.signals_held():
                ending.end_group(child, grace=5)
                ending.CHILDREN.finished(child)
    console = read(work / "console.log")
    if kernel_spoke(console):
        return None
    said = [line for line in read(work / "emulator.log").splitlines() if line.strip()]
    if ended is not None:
        return f"QEMU could not run the guest with KVM (status {ended})" + (f": {said[-1]}" if said else "")
    last = [line for line in console.replace("\r", "").splitlines() if line.strip()]
    where = f"; its console's last line: {last[-1].strip()}" if last else "; its console stayed empty"
    return f"KVM did not start the guest's kernel within {seconds:g} s{where}"
