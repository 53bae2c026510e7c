"""Judging a runtime on the host (runtime.py): the program's cases under
its command prefix, each run contained and ended by process/containment.py."""
