"""What a boot gave back, the same for QEMU and user-mode Linux guests."""
from __future__ import annotations

import dataclasses


@dataclasses.dataclass
class Boot:
    status: int | None  # QEMU's (or UML's) exit status, None on time-out
    results: str  # what init wrote on its report channel
    console: str  # the kernel's console log
    log: str  # the emulator's own stdout/stderr
