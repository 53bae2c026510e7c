"""64-bit little-endian MIPS kernels (Debian's 5kc-malta flavour): the
mips64el build, and mipsel through the kernel's o32 compat path. The Malta
board's Super I/O has two UARTs: the kernel logs on the first, init reports
on the second."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest, Qemu, Tree
from .mipsel import MALTA_CHANNELS, MALTA_CONFIG, MIPSEL

MIPS64EL = Build("mips64el", "mips64el", "mips64el-linux-gnuabi64-g++", "g++-mips64el-linux-gnuabi64",
                 qemu_user="qemu-mips64el-static")

GUEST = Guest(
    name="mips64el",
    image_kinds=("mips64el",),
    builds=(MIPS64EL, MIPSEL),
    # Debian's generic mips64r2el flavour does not boot on Malta; 5kc-malta
    # does. Malta with a second CPU hangs before the kernel prints a line.
    # Debian's mips64el needs MIPS64 release 2; QEMU's default for this
    # machine, the 20Kc, is older and the kernel never prints a line.
    # LAVA's device type runs qemu-system-mips64, big-endian, not this one.
    boot=Qemu("qemu-system-mips64el", "qemu-system-mips", machine="malta", cpu="MIPS64R2-generic", smp=1),
    channels=MALTA_CHANNELS,
    # Debian ships no mips64el kernel in trixie, and bullseye's is no longer
    # in the archive.
    kernels=(DebianKernel("linux-image-5kc-malta", "mips64el"),),
    compat_options=(("mipsel", "CONFIG_MIPS32_O32"),),
    tree=Tree(
        kernel_arch="mips",
        cross_compile="mips64el-linux-gnuabi64-",
        image="vmlinux",
        defconfig="malta_defconfig",
        # The o32 compat path of mipsel programs.
        config=CHECK_CONFIG
        + ("CONFIG_64BIT=y", "CONFIG_CPU_MIPS64_R2=y", "CONFIG_CPU_LITTLE_ENDIAN=y", "CONFIG_MIPS32_O32=y")
        + MALTA_CONFIG,
    ),
)
