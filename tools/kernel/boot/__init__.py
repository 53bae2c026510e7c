"""Booting a guest's kernel: what kind of image a file is (image.py), the
initramfs (initramfs.py), the two boot kinds, QEMU (qemu.py) and user-mode
Linux (uml.py), and the channels and end that both share (channels.py)."""
