"""Judging a runtime on the host (runtime.py), each of its runs contained
and ended (containment.py)."""
