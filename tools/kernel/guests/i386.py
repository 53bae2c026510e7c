"""32-bit x86 kernels (Debian's 686-pae flavour): the i386 build on its own
kernel, not through a compat path. The pc machine has two UARTs: the
kernel logs on the first, init reports on the second."""
from . import CHECK_CONFIG, DebianKernel, Guest
from .x86_64 import I386, PC, PC_SERIAL_CONFIG

GUEST = Guest(
    name="i386",
    kernel_arch="x86",
    image_kinds=("i386",),
    builds=(I386,),
    init_build=I386,
    qemu="qemu-system-i386",
    qemu_package="qemu-system-x86",
    **PC,
    # Debian ships no 32-bit x86 kernel after bookworm.
    kernels=(DebianKernel("linux-image-686-pae", "i386", releases=("bullseye", "bookworm")),),
    cross_compile="i686-linux-gnu-",
    tree_image="arch/x86/boot/bzImage",
    tree_defconfig="i386_defconfig",
    config_fragment=CHECK_CONFIG + ("# CONFIG_64BIT is not set",) + PC_SERIAL_CONFIG,
)
