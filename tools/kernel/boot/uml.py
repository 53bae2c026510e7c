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

import dataclasses
import os
import shutil
import signal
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
# The kernel's directory under uml_dir, for its pid file and mconsole socket.
UMID = "guest"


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
        with ending.subreaper():
            try:
                # SIGKILL should this process die outright: the group's
                # other processes, traced by the kernel, end with it.
                process = ending.start(argv, stdout=log, stderr=log, pass_fds=tuple(fds.values()), env=environment,
                                       cwd=work, death_signal=signal.SIGKILL)
            except OSError as error:
                raise NoVerdict(f"could not start {image}: {error.strerror}") from None
            # From here the group is ended on every way out (at once: the
            # kernel's processes are its own, nothing to end in order).
            ended = False
            try:
                ended = ending.wait_exit(process.pid, timeout)
            finally:
                with signals_held():
                    ending.end_group(process, first=None)
                    ending.CHILDREN.finished(process)
                # What a killed kernel leaves of its uml_dir.
                shutil.rmtree(work / UMID, ignore_errors=True)
            status = process.returncode if ended else None
    return Boot(
        status=status,
        results=results_path.read_text(errors="replace"),
        console=console_path.read_text(errors="replace"),
        log=log_path.read_text(errors="replace"),
    )
