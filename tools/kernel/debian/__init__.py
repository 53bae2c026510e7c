"""Where Debian keeps things: the archive of its kernels, read through apt
(archive.py, over its sources, apt states, cache, layouts and unpacking),
and private roots of a newer release for the programs this machine's
release lacks (release_root.py)."""
