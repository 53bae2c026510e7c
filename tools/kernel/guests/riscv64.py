"""64-bit RISC-V kernels: the riscv64 build. The virt machine has one UART,
the kernel's console; init reports on a virtio console (hvc0). Not on a PCI
serial port: which of two 8250 ports becomes ttyS0 depends on the order
the kernel probes them in: Linux 6.1 built from its defconfig and Debian's
6.12 number them the other way round."""
from . import CHECK_CONFIG, Build, Channels, DebianKernel, Guest, Qemu, Tree

RISCV64 = Build("riscv64", "riscv64", "riscv64-linux-gnu-g++", "g++-riscv64-linux-gnu", qemu_user="qemu-riscv64-static")

# The virt machine's UART is the kernel's console; init reports on a
# virtio console, which needs no driver of the machine's own.
VIRTIO_CONSOLE = Channels(
    console="ttyS0",
    report_device="/dev/hvc0",
    console_args=("-serial", "file:{console}"),
    report_args=(
        "-chardev",
        "file,id=results,path={results}",
        "-device",
        "virtio-serial-pci",
        "-device",
        "virtconsole,chardev=results",
    ),
)

GUEST = Guest(
    name="riscv64",
    image_kinds=("riscv64",),
    builds=(RISCV64,),
    # OpenSBI, which QEMU ships, starts the kernel in supervisor mode.
    boot=Qemu("qemu-system-riscv64", "qemu-system-misc", machine="virt", firmware="default", lava_arch="riscv64"),
    channels=VIRTIO_CONSOLE,
    kernels=(DebianKernel("linux-image-riscv64", "riscv64"),),
    tree=Tree(
        kernel_arch="riscv",
        cross_compile="riscv64-linux-gnu-",
        image="arch/riscv/boot/Image",
        config=CHECK_CONFIG
        + (
            "CONFIG_SOC_VIRT=y",
            "CONFIG_SERIAL_8250=y",
            "CONFIG_SERIAL_8250_CONSOLE=y",
            "CONFIG_SERIAL_OF_PLATFORM=y",
            "CONFIG_PCI=y",
            "CONFIG_PCI_HOST_GENERIC=y",
            "CONFIG_VIRTIO_MENU=y",
            "CONFIG_VIRTIO_PCI=y",
            "CONFIG_VIRTIO_CONSOLE=y",
        ),
    ),
)
