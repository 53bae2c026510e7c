"""32-bit Arm kernels (Debian's armhf): the armhf build, and armel, whose
ARMv5 soft-float code runs on them too. The virt machine has one UART, the
kernel's console; init reports on a PCI serial port."""
from . import CHECK_CONFIG, Build, Channels, DebianKernel, Guest, Qemu, Tree

ARMHF = Build("armhf", "armhf", "arm-linux-gnueabihf-g++", "g++-arm-linux-gnueabihf", qemu_user="qemu-arm-static")
ARMEL = Build("armel", "armel", "arm-linux-gnueabi-g++", "g++-arm-linux-gnueabi", qemu_user="qemu-arm-static")


# The virt machine's UART and the PCI serial port behind its generic host.
VIRT_SERIAL_CONFIG = (
    "CONFIG_SERIAL_AMBA_PL011=y",
    "CONFIG_SERIAL_AMBA_PL011_CONSOLE=y",
    "CONFIG_PCI=y",
    "CONFIG_PCI_HOST_GENERIC=y",
    "CONFIG_SERIAL_8250=y",
    "CONFIG_SERIAL_8250_PCI=y",
)

# The virt machine's one UART is the kernel's console; init reports on a PCI
# serial port, the first 8250 port the kernel finds.
VIRT_CHANNELS = Channels(
    console="ttyAMA0",
    report_device="/dev/ttyS0",
    console_args=("-serial", "file:{console}"),
    report_args=("-chardev", "file,id=results,path={results}", "-device", "pci-serial,chardev=results"),
)

GUEST = Guest(
    name="armhf",
    image_kinds=("arm",),
    builds=(ARMHF, ARMEL),
    # Everything below 4 GiB: without LPAE (the armmp flavour) the kernel
    # cannot reach the PCI host's configuration space above it.
    boot=Qemu("qemu-system-arm", "qemu-system-arm", machine="virt,highmem=off", cpu="cortex-a15", lava_arch="arm"),
    channels=VIRT_CHANNELS,
    kernels=(
        DebianKernel("linux-image-armmp", "armhf"),
        DebianKernel("linux-image-armmp-lpae", "armhf"),
    ),
    tree=Tree(
        kernel_arch="arm",
        cross_compile="arm-linux-gnueabihf-",
        image="arch/arm/boot/zImage",
        config=CHECK_CONFIG
        # The EABI, the vector floating point of armhf, and the kernel's helpers
        # at the top of the address space, which armel's C library calls for
        # its atomics and thread pointer.
        + ("CONFIG_ARCH_MULTI_V7=y", "CONFIG_ARCH_VIRT=y", "CONFIG_AEABI=y", "CONFIG_VFP=y", "CONFIG_KUSER_HELPERS=y")
        + VIRT_SERIAL_CONFIG,
    ),
)
