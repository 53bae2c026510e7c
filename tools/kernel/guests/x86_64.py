"""64-bit x86 kernels: the amd64 build, and i386 and x32 through the
kernel's compat paths. The pc machine has two UARTs: the kernel logs on
the first, init reports on the second."""
from typing import Any

from . import CHECK_CONFIG, Build, DebianKernel, Guest

AMD64 = Build("amd64", "static", "x86_64-linux-gnu-g++", "g++")
I386 = Build("i386", "i386", "i686-linux-gnu-g++", "g++-i686-linux-gnu")
X32 = Build("x32", "x32", "x86_64-linux-gnux32-g++", "g++-x86-64-linux-gnux32", cmdline=("syscall.x32=y",))

# The pc machine's two UARTs, one the kernel's console.
PC_SERIAL_CONFIG = ("CONFIG_SERIAL_8250=y", "CONFIG_SERIAL_8250_CONSOLE=y")

# The pc machine, whose first UART is the kernel's console and whose
# second is init's report channel.
PC: dict[str, Any] = dict(
    machine="pc",
    cpu=None,
    # qboot starts a kernel about half a second sooner than SeaBIOS.
    qemu_args=("-bios", "qboot.rom"),
    console="ttyS0",
    report_device="/dev/ttyS1",
    console_args=("-serial", "file:{console}"),
    report_args=("-serial", "file:{results}"),
)

GUEST = Guest(
    name="x86_64",
    kernel_arch="x86",
    image_kinds=("x86_64",),
    builds=(AMD64, I386, X32),
    init_build=AMD64,
    qemu="qemu-system-x86_64",
    qemu_package="qemu-system-x86",
    **PC,
    kernels=(
        DebianKernel("linux-image-cloud-amd64", "amd64", builds=("amd64", "i386")),
        # The cloud flavour has no x32; the generic one has it built in
        # and off until the command line turns it on.
        DebianKernel("linux-image-amd64", "amd64", builds=("x32",)),
    ),
    kvm_hosts=("x86_64",),
    cross_compile="x86_64-linux-gnu-",
    tree_image="arch/x86/boot/bzImage",
    tree_defconfig="x86_64_defconfig",
    compat_options=(("i386", "CONFIG_IA32_EMULATION"), ("x32", "CONFIG_X86_X32_ABI")),
    # Enough for tinyconfig: the compat paths of the i386 and x32 builds,
    # the serial ports, an uncompressed initramfs, and ACPI (which reads
    # its tables through PCI), without which init's power-off halts the
    # machine instead of ending QEMU.
    config_fragment=CHECK_CONFIG
    + ("CONFIG_64BIT=y", "CONFIG_IA32_EMULATION=y", "CONFIG_X86_X32_ABI=y", "CONFIG_PCI=y", "CONFIG_ACPI=y")
    + PC_SERIAL_CONFIG,
)
