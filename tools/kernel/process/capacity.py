"""How much of this machine a tool takes at once: the cores this process
may run on (a taskset or a cpuset narrows them, which the machine's count
of cores does not show) and the memory free now."""
from __future__ import annotations

import os


def cores() -> int:
    return len(os.sched_getaffinity(0))


def available_memory() -> int | None:
    """MemAvailable, in bytes; None where /proc/meminfo does not say."""
    try:
        with open("/proc/meminfo") as meminfo:
            return next(int(line.split()[1]) * 1024 for line in meminfo if line.startswith("MemAvailable:"))
    except (OSError, StopIteration, ValueError, IndexError):
        return None


def at_once(memory_each: int, cores_each: int = 1, kept: int = 0) -> int:
    """How many children run at once, each keeping CORES_EACH of this
    process's cores busy and taking MEMORY_EACH bytes, with KEPT bytes
    left free: at least one."""
    most = cores() // cores_each
    available = available_memory()
    if available is not None:
        most = min(most, (available - kept) // memory_each)
    return max(1, most)
