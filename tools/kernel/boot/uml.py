"""Booting a user-mode Linux kernel: a host executable whose processes are
host processes traced by it.

The kernel runs in a session and process group of its own; every process
it starts stays in that group, so one signal to the group ends them all,
whichever way the boot ends (a power-off, a time-out, an exception, a
signal to this process). While it runs, this process is a child
subreaper, so that what the kernel leaves behind comes back here to be
reaped rather than to the host's init. Init's report and the kernel's
console go to files of the work directory through descriptors the kernel
inherits; the kernel's memory file and its uml_dir live there too. Not
through ending.run: the kernel must stay unreaped, its pid naming its
group, until the group is killed.
"""
from __future__ import annotations

import contextlib
import ctypes
import dataclasses
import os
import select
import shutil
import signal
import time
from pathlib import Path
from typing import ClassVar

from ..process import ending
from ..process.ending import signals_held
from ..process.errors import NoVerdict, shown
from .channels import Boot



@dataclasses.dataclass(frozen=True)
class UserModeLinux:
    """A guest whose kernel is a host executable (ARCH=um), as a guest
    declares it: no emulator to install, no accelerator to choose."""

    cmdline: tuple[str, ...] = ()  # further kernel arguments the guest always needs

    emulator: ClassVar[str] = "user-mode Linux"
    # LAVA's QEMU device type cannot run it.
    lava_arch: ClassVar[str | None] = None

    def needs(self) -> tuple[str, ...]:
        """Nothing: the kernel image is the program that runs."""
        return ()

    def prepare(self) -> None:
        """Nothing to make before a boot."""

    def accel(self, kvm: bool) -> str:
        """What runs the guest, as check-kernel's header names it."""
        if kvm:
            raise NoVerdict(NO_ACCELERATOR)
        return "user-mode"

    def boot(self, guest, image: Path, initramfs: Path, work: Path, timeout: float, cmdline: list[str],
             accel: str = "user-mode") -> Boot:
        return boot(guest, image, initramfs, work, timeout, cmdline, accel)


NO_ACCELERATOR = "user-mode Linux runs on the host's processor: there is no accelerator to choose"
_PR_SET_CHILD_SUBREAPER = 36
# The kernel's directory under uml_dir, for its pid file and mconsole socket.
UMID = "guest"


def _set_subreaper(on: bool) -> None:
    """Best effort: without it, the host's init reaps the leftovers."""
    with contextlib.suppress(OSError, AttributeError):
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_CHILD_SUBREAPER, int(on), 0, 0, 0)


def _wait_exit(pid: int, deadline: float) -> bool:
    """Whether the process ended before the deadline; it is not reaped, so
    its id still names its process group. Without pidfds, it is polled."""
    try:
        pidfd = os.pidfd_open(pid)
    except (AttributeError, OSError):
        while os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True
    try:
        poller = select.poll()
        poller.register(pidfd, select.POLLIN)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if poller.poll(left * 1000):
                return True
    finally:
        os.close(pidfd)


def _end_group(pid: int) -> int | None:
    """Kills the kernel's process group, reaps the kernel and whatever of
    the group came back here; returns the kernel's exit status (negative:
    the signal that ended it)."""
    with contextlib.suppress(ProcessLookupError):
        os.killpg(pid, signal.SIGKILL)
    _, status = os.waitpid(pid, 0)
    while True:
        try:
            reaped, _ = os.waitpid(-pid, os.WNOHANG)
        except ChildProcessError:
            break
        if reaped == 0:
            time.sleep(0.001)
    return os.waitstatus_to_exitcode(status)


def _plain(path: Path, what: str) -> str:
    text = str(path)
    if any(c.isspace() or c == '"' for c in text):
        # The kernel's command line is split at blanks, and a quote
        # mark there opens a quotation.
        raise NoVerdict(f"user-mode Linux takes no blanks nor quote marks in the path of {what}: {shown(text)}")
    return text


def command(guest, image: Path, initramfs: Path, work: Path, fds: dict[str, int], cmdline: list[str]) -> list[str]:
    """The kernel's command, to run in WORK: the image, then this boot's
    own arguments (the initramfs, the kernel's directories, the channels
    connected to the descriptors FDS names) and CMDLINE, the guest's
    command line (guests.Guest.cmdline) as it is."""
    return [
        str(image),
        f"initrd={_plain(Path(initramfs).resolve(), 'the initramfs')}",
        f"uml_dir={_plain(work, 'the work directory')}",
        f"umid={UMID}",
        *(a.format(**fds) for a in guest.channels.console_args),
        *(a.format(**fds) for a in guest.channels.report_args),
        *cmdline,
    ]


def boot(guest, image: Path, initramfs: Path, work: Path, timeout: float, cmdline: list[str], accel: str = "user-mode") -> Boot:
    """Runs `image` with `initramfs` until init powers it off or `timeout`
    seconds have passed (status None); `cmdline` is the guest's kernel
    command line (guests.Guest.cmdline), after the boot's own arguments."""
    if accel != "user-mode":
        raise NoVerdict(NO_ACCELERATOR)
    image = Path(image).resolve()
    work = Path(work).resolve()
    results_path, console_path, log_path = work / "results.log", work / "console.log", work / "uml.log"
    with open(results_path, "wb") as results, open(console_path, "wb") as console, open(log_path, "wb") as log:
        fds = {"results": results.fileno(), "console": console.fileno()}
        argv = command(guest, image, initramfs, work, fds, cmdline)
        environment = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TMP", "TEMP")}
        environment["TMPDIR"] = str(work)
        _set_subreaper(True)
        try:
            try:
                # SIGKILL should this process die outright: the group's
                # other processes, traced by the kernel, end with it.
                process = ending.start(argv, stdout=log, stderr=log, pass_fds=tuple(fds.values()), env=environment,
                                       cwd=work, death_signal=signal.SIGKILL)
            except OSError as error:
                raise NoVerdict(f"could not start {image}: {error.strerror}") from None
            # From here the group is ended on every way out; Popen must
            # not reap the kernel before the group is killed.
            status = None
            try:
                ended = _wait_exit(process.pid, time.monotonic() + timeout)
            finally:
                with signals_held():
                    exit_code = _end_group(process.pid)
                    process.returncode = exit_code
                    ending.CHILDREN.finished(process)
            if ended:
                status = exit_code
        finally:
            _set_subreaper(False)
            # What a killed kernel leaves of its uml_dir.
            shutil.rmtree(work / UMID, ignore_errors=True)
    return Boot(
        status=status,
        results=results_path.read_text(errors="replace"),
        console=console_path.read_text(errors="replace"),
        log=log_path.read_text(errors="replace"),
    )
