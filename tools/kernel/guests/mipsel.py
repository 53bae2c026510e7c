"""32-bit little-endian MIPS kernels (Debian's 4kc-malta flavour): the
mipsel build. The Malta board's Super I/O has two UARTs: the kernel logs on
the first, init reports on the second."""
from typing import Any

from . import CHECK_CONFIG, Build, DebianKernel, Guest

MIPSEL = Build("mipsel", "mipsel", "mipsel-linux-gnu-g++", "g++-mipsel-linux-gnu")

# The Malta board and its Super I/O UARTs.
MALTA_CONFIG = ("CONFIG_MIPS_MALTA=y", "CONFIG_SERIAL_8250=y", "CONFIG_SERIAL_8250_CONSOLE=y")

# The Malta board: its first Super I/O UART is the kernel's console, the
# second init's report channel.
MALTA: dict[str, Any] = dict(
    machine="malta",
    qemu_args=(),
    # Malta with a second CPU hangs before the kernel prints a line.
    smp=1,
    console="ttyS0",
    report_device="/dev/ttyS1",
    console_args=("-serial", "file:{console}"),
    report_args=("-serial", "file:{results}"),
)

GUEST = Guest(
    name="mipsel",
    kernel_arch="mips",
    image_kinds=("mipsel",),
    builds=(MIPSEL,),
    init_build=MIPSEL,
    qemu="qemu-system-mipsel",
    qemu_package="qemu-system-mips",
    # Debian's generic mips32r2el flavour does not boot on it; 4kc-malta does.
    **MALTA,
    cpu=None,  # QEMU's 24Kf, a MIPS32 release 2 core as Debian's mipsel needs
    # Debian ships no mipsel kernel in trixie, and bullseye's is no longer
    # in the archive.
    kernels=(DebianKernel("linux-image-4kc-malta", "mipsel"),),
    cross_compile="mipsel-linux-gnu-",
    tree_image="vmlinux",
    tree_defconfig="malta_defconfig",
    config_fragment=CHECK_CONFIG + ("CONFIG_CPU_MIPS32_R2=y", "CONFIG_CPU_LITTLE_ENDIAN=y") + MALTA_CONFIG,
)
