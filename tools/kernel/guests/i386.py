"""32-bit x86 kernels (Debian's 686-pae flavour): the i386 build on its own
kernel, not through a compat path. The pc machine has two UARTs: the
kernel logs on the first, init reports on the second."""
from . import CHECK_CONFIG, DebianKernel, Guest, Qemu, Tree
from .x86_64 import I386, PC_CHANNELS, PC_SERIAL_CONFIG

GUEST = Guest(
    name="i386",
    image_kinds=("i386",),
    builds=(I386,),
    boot=Qemu("qemu-system-i386", "qemu-system-x86", machine="pc", firmware="qboot.rom", lava_arch="i386"),
    channels=PC_CHANNELS,
    kernels=(DebianKernel("linux-image-686-pae", "i386"),),
    tree=Tree(
        kernel_arch="x86",
        cross_compile="i686-linux-gnu-",
        image="arch/x86/boot/bzImage",
        defconfig="i386_defconfig",
        config=CHECK_CONFIG + ("# CONFIG_64BIT is not set",) + PC_SERIAL_CONFIG,
    ),
)
