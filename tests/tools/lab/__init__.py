"""In-process tests of the lab (kernel/lab/), run by the same unit suite as
the rest of tests/tools/."""
