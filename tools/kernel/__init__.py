"""The kernel tooling behind check-kernel and kernel-matrix: what a guest
is, how to recognise and boot its kernel, and where Debian keeps it."""
