"""Where Debian keeps things: the archive of its kernels, read through apt
(archive.py), and private roots of a newer release for the programs this
machine's release lacks (release_root.py)."""
