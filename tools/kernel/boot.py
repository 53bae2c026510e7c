"""Booting a guest under QEMU, with a time-out, and what came back.

The guest has no network, no disk and no display; with panic=-1 on the
command line and -no-reboot, a kernel panic ends QEMU at once instead of
waiting for the time-out. QEMU is stopped on every way out of boot(),
signals included, and dies with this process if that is killed outright.
"""
from __future__ import annotations

import dataclasses
import signal
from pathlib import Path

from . import ending, release_root
from .guests import Build, Guest

# The signals check-kernel turns into an orderly stop.
STOP_SIGNALS = ending.STOP_SIGNALS


@dataclasses.dataclass
class Boot:
    status: int | None  # QEMU's (or UML's) exit status, None on time-out
    results: str  # what init wrote on its report channel
    console: str  # the kernel's console log
    log: str  # the emulator's own stdout/stderr


def cmdline(guest: Guest, build: Build) -> list[str]:
    """The kernel's command line: its console, a panic that ends the
    guest, init's report port, and what the build and the guest need."""
    return [f"console={guest.console}", "panic=-1", f"tsc_results={guest.report_device}",
            *build.cmdline, *guest.cmdline]


def qemu_command(guest: Guest, image: Path, initramfs: Path, work: Path, cmdline: list[str], accel: str) -> list[str]:
    """QEMU's command, to run in WORK. The files in WORK go by their names
    alone: a comma in TMPDIR's path would end QEMU's `-chardev
    file,...,path=` option (and a multiboot -initrd's module list), and
    what follows it would be read as options. The image goes as its path,
    which -kernel takes as it is."""
    files = {"console": "console.log", "results": "results.log"}
    initramfs = Path(initramfs.name) if Path(initramfs).parent.resolve() == Path(work).resolve() else Path(initramfs).resolve()
    image = Path(image).resolve()
    command = [*release_root.qemu(guest), "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none"]
    command += ["-m", "512", "-smp", str(guest.smp), "-accel", accel]
    if guest.machine:
        command += ["-M", guest.machine]
    cpu = "host" if accel == "kvm" else guest.cpu
    if cpu:
        command += ["-cpu", cpu]
    command += guest.qemu_args
    command += [arg.format(**files) for arg in guest.console_args + guest.report_args]
    command += ["-kernel", str(image), "-initrd", str(initramfs), "-append", " ".join(cmdline)]
    return command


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
    command = qemu_command(guest, image, initramfs, work, cmdline, accel)
    return collect(run(command, work, timeout), work)
