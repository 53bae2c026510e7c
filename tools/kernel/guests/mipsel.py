"""32-bit little-endian MIPS kernels (Debian's 4kc-malta flavour): the
mipsel build. The Malta board's Super I/O has two UARTs: the kernel logs on
the first, init reports on the second."""
from . import CHECK_CONFIG, Build, Channels, DebianKernel, Guest, Qemu, Tree

MIPSEL = Build("mipsel", "mipsel", "mipsel-linux-gnu-g++", "g++-mipsel-linux-gnu", qemu_user="qemu-mipsel-static")

# The Malta board and its Super I/O UARTs.
MALTA_CONFIG = ("CONFIG_MIPS_MALTA=y", "CONFIG_SERIAL_8250=y", "CONFIG_SERIAL_8250_CONSOLE=y")

# The Malta board's first Super I/O UART is the kernel's console, the
# second init's report channel.
MALTA_CHANNELS = Channels(
    console="ttyS0",
    report_device="/dev/ttyS1",
    console_args=("-serial", "file:{console}"),
    report_args=("-serial", "file:{results}"),
)

GUEST = Guest(
    name="mipsel",
    image_kinds=("mipsel",),
    builds=(MIPSEL,),
    # Debian's generic mips32r2el flavour does not boot on Malta; 4kc-malta
    # does. Malta with a second CPU hangs before the kernel prints a line.
    # The CPU is QEMU's 24Kf, a MIPS32 release 2 core as Debian's mipsel needs.
    boot=Qemu("qemu-system-mipsel", "qemu-system-mips", machine="malta", smp=1, lava_arch="mipsel"),
    channels=MALTA_CHANNELS,
    # Debian ships no mipsel kernel in trixie, and bullseye's is no longer
    # in the archive.
    kernels=(DebianKernel("linux-image-4kc-malta", "mipsel"),),
    tree=Tree(
        kernel_arch="mips",
        cross_compile="mipsel-linux-gnu-",
        image="vmlinux",
        defconfig="malta_defconfig",
        config=CHECK_CONFIG + ("CONFIG_CPU_MIPS32_R2=y", "CONFIG_CPU_LITTLE_ENDIAN=y") + MALTA_CONFIG,
    ),
)
