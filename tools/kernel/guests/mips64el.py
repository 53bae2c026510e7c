"""64-bit little-endian MIPS kernels (Debian's 5kc-malta flavour): the
mips64el build, and mipsel through the kernel's o32 compat path. The Malta
board's Super I/O has two UARTs: the kernel logs on the first, init reports
on the second."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest
from .mipsel import MALTA, MALTA_CONFIG, MIPSEL

MIPS64EL = Build("mips64el", "mips64el", "mips64el-linux-gnuabi64-g++", "g++-mips64el-linux-gnuabi64")

GUEST = Guest(
    name="mips64el",
    kernel_arch="mips",
    image_kinds=("mips64el",),
    builds=(MIPS64EL, MIPSEL),
    init_build=MIPS64EL,
    qemu="qemu-system-mips64el",
    qemu_package="qemu-system-mips",
    # Debian's generic mips64r2el flavour does not boot on it; 5kc-malta does.
    **MALTA,
    # Debian's mips64el needs MIPS64 release 2; QEMU's default for this
    # machine, the 20Kc, is older and the kernel never prints a line.
    cpu="MIPS64R2-generic",
    # Debian ships no mips64el kernel in trixie, and bullseye's is no longer
    # in the archive.
    kernels=(DebianKernel("linux-image-5kc-malta", "mips64el"),),
    cross_compile="mips64el-linux-gnuabi64-",
    tree_image="vmlinux",
    tree_defconfig="malta_defconfig",
    compat_options=(("mipsel", "CONFIG_MIPS32_O32"),),
    # The o32 compat path of mipsel programs.
    config_fragment=CHECK_CONFIG
    + ("CONFIG_64BIT=y", "CONFIG_CPU_MIPS64_R2=y", "CONFIG_CPU_LITTLE_ENDIAN=y", "CONFIG_MIPS32_O32=y")
    + MALTA_CONFIG,
)
