"""Judging a kernel, and what judging found: the cases and how each is
judged (cases.py), the report init writes in the guest (tools/probes/guest_init.cpp)
and its reading (report.py), the result as data (result.py), KTAP
(ktap.py), and the judge with its text and KTAP writers (check.py)."""
