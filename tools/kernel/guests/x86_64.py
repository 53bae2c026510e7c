"""64-bit x86 kernels: the amd64 build, and i386 and x32 through the
kernel's compat paths. The pc machine has two UARTs: the kernel logs on
the first, init reports on the second."""
from . import CHECK_CONFIG, Build, Channels, DebianKernel, Guest, Qemu, Tree

AMD64 = Build("amd64", "static", "x86_64-linux-gnu-g++", "g++")
I386 = Build("i386", "i386", "i686-linux-gnu-g++", "g++-i686-linux-gnu")
X32 = Build("x32", "x32", "x86_64-linux-gnux32-g++", "g++-x86-64-linux-gnux32", cmdline=("syscall.x32=y",))

# The pc machine's two UARTs, one the kernel's console.
PC_SERIAL_CONFIG = ("CONFIG_SERIAL_8250=y", "CONFIG_SERIAL_8250_CONSOLE=y")

# The pc machine's first UART is the kernel's console, its second init's
# report channel.
PC_CHANNELS = Channels(
    console="ttyS0",
    report_device="/dev/ttyS1",
    console_args=("-serial", "file:{console}"),
    report_args=("-serial", "file:{results}"),
)

GUEST = Guest(
    name="x86_64",
    image_kinds=("x86_64",),
    builds=(AMD64, I386, X32),
    # qboot starts a kernel about half a second sooner than SeaBIOS.
    boot=Qemu("qemu-system-x86_64", "qemu-system-x86", machine="pc", firmware="qboot.rom",
              kvm_hosts=("x86_64",), lava_arch="x86_64"),
    channels=PC_CHANNELS,
    kernels=(
        DebianKernel("linux-image-cloud-amd64", "amd64", builds=("amd64", "i386")),
        # The cloud flavour has no x32; the generic one has it built in
        # and off until the command line turns it on.
        DebianKernel("linux-image-amd64", "amd64", builds=("x32",)),
    ),
    # Its first build, amd64, is every tool's default --build.
    default=True,
    compat_options=(("i386", "CONFIG_IA32_EMULATION"), ("x32", "CONFIG_X86_X32_ABI"), ("x32", "CONFIG_X86_X32")),
    tree=Tree(
        kernel_arch="x86",
        cross_compile="x86_64-linux-gnu-",
        image="arch/x86/boot/bzImage",
        defconfig="x86_64_defconfig",
        # Enough for tinyconfig: the compat paths of the i386 and x32 builds,
        # the serial ports, an uncompressed initramfs, and ACPI (which reads
        # its tables through PCI), without which init's power-off halts the
        # machine instead of ending QEMU.
        config=CHECK_CONFIG
        + ("CONFIG_64BIT=y", "CONFIG_IA32_EMULATION=y", "CONFIG_X86_X32_ABI=y", "CONFIG_PCI=y", "CONFIG_ACPI=y")
        + PC_SERIAL_CONFIG,
    ),
)
