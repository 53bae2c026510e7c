"""What a boot connects and what comes back, whichever kind of boot: the
guest's console and report channels as a guest declares them, the one
shape of a guest's declaration a boot reads, and a boot's end with the
files it filled. The boot kinds (qemu.py, uml.py) sit on this; the guests'
declarations (guests/) sit on the boot kinds."""
from __future__ import annotations

import dataclasses
from typing import Any, Protocol


@dataclasses.dataclass(frozen=True)
class Channels:
    """The kernel's console and init's report channel: the guest's devices,
    and the boot's arguments that connect each to a file of the host.
    "{console}" and "{results}" in an argument stand for those files: their
    paths for QEMU, their descriptor numbers for user-mode Linux."""

    console: str  # the kernel's console device, "ttyS0"
    report_device: str  # where init reports, "/dev/ttyS1"
    console_args: tuple[str, ...]
    report_args: tuple[str, ...]


@dataclasses.dataclass
class Boot:
    status: int | None  # QEMU's (or UML's) exit status, None on time-out
    results: str  # what init wrote on its report channel
    console: str  # the kernel's console log
    log: str  # the emulator's own stdout/stderr


class Guest(Protocol):
    """What a boot reads of a guest's declaration (guests.Guest): its
    channels, and its boot kind (a Qemu or a UserModeLinux) with the
    kind's own fields."""

    @property
    def name(self) -> str: ...

    @property
    def channels(self) -> Channels: ...

    @property
    def boot(self) -> Any: ...


# The first line every kernel logs, once its own code runs.
KERNEL_BANNER = "Linux version "


def kernel_spoke(console: str) -> bool:
    """Whether the guest's kernel itself said anything: not only its
    firmware or its set-up code before it."""
    return KERNEL_BANNER in console
