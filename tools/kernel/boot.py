"""Booting a guest under QEMU, with a time-out, and what came back.

The guest has no network, no disk and no display; with panic=-1 on the
command line and -no-reboot, a kernel panic ends QEMU at once instead of
waiting for the time-out. QEMU is stopped on every way out of boot(),
signals included, and dies with this process if that is killed outright.
"""
from __future__ import annotations

import ctypes
import dataclasses
import os
import select
import signal
import subprocess
from pathlib import Path

from .guests import Build, Guest

# The signals check-kernel turns into an orderly stop.
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
PR_SET_PDEATHSIG = 1
_LIBC = ctypes.CDLL(None, use_errno=True)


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
    files = {"console": str(work / "console.log"), "results": str(work / "results.log")}
    command = [guest.qemu, "-nodefaults", "-display", "none", "-no-reboot", "-nic", "none"]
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


def _child_setup() -> None:
    """In QEMU's process before its exec: the signals blocked around the
    start are QEMU's to take again, and this process's end is its end."""
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
    _LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def run(command: list[str], work: Path, timeout: float) -> int | None:
    """Runs an emulator with its output in work/emulator.log; its status,
    or None when it did not end within `timeout` seconds."""
    with open(work / "emulator.log", "wb") as log:
        # Blocked while starting, so that a signal cannot come between the
        # start and the moment there is a process to stop.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                       preexec_fn=_child_setup)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
        try:
            return wait(process, timeout)
        except subprocess.TimeoutExpired:
            return None
        finally:
            stop(process)


def wait(process: subprocess.Popen, timeout: float) -> int:
    """Popen.wait(timeout), which sleeps in steps of up to 50 ms; this
    wakes as the process ends, on its pidfd (Linux 5.3 on)."""
    try:
        pidfd = os.pidfd_open(process.pid)
    except OSError:
        return process.wait(timeout)
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        if not poller.poll(timeout * 1000):
            raise subprocess.TimeoutExpired(process.args, timeout)
    finally:
        os.close(pidfd)
    return process.wait()


def stop(process: subprocess.Popen) -> None:
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def read(path: Path) -> str:
    try:
        return path.read_bytes().decode(errors="replace")
    except FileNotFoundError:
        return ""


def collect(status: int | None, work: Path) -> Boot:
    return Boot(status, read(work / "results.log"), read(work / "console.log"), read(work / "emulator.log"))


def boot(guest: Guest, image: Path, initramfs: Path, work: Path, timeout: float, cmdline: list[str],
         accel: str = "tcg") -> Boot:
    (work / "results.log").write_bytes(b"")
    command = qemu_command(guest, image, initramfs, work, cmdline, accel)
    return collect(run(command, work, timeout), work)
