"""64-bit RISC-V kernels: the riscv64 build. The virt machine has one UART,
the kernel's console; init reports on a PCI serial port."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest

RISCV64 = Build("riscv64", "riscv64", "riscv64-linux-gnu-g++", "g++-riscv64-linux-gnu")

GUEST = Guest(
    name="riscv64",
    kernel_arch="riscv",
    image_kinds=("riscv64",),
    builds=(RISCV64,),
    init_build=RISCV64,
    qemu="qemu-system-riscv64",
    qemu_package="qemu-system-misc",
    machine="virt",
    cpu=None,
    # OpenSBI, which QEMU ships, starts the kernel in supervisor mode.
    qemu_args=("-bios", "default"),
    console="ttyS0",
    report_device="/dev/ttyS1",
    console_args=("-serial", "file:{console}"),
    report_args=("-chardev", "file,id=results,path={results}", "-device", "pci-serial,chardev=results"),
    # riscv64 became a release architecture with trixie.
    kernels=(DebianKernel("linux-image-riscv64", "riscv64", releases=("trixie",)),),
    cross_compile="riscv64-linux-gnu-",
    tree_image="arch/riscv/boot/Image",
    config_fragment=CHECK_CONFIG
    + (
        "CONFIG_SOC_VIRT=y",
        "CONFIG_SERIAL_8250=y",
        "CONFIG_SERIAL_8250_CONSOLE=y",
        "CONFIG_SERIAL_OF_PLATFORM=y",
        "CONFIG_PCI=y",
        "CONFIG_PCI_HOST_GENERIC=y",
        "CONFIG_SERIAL_8250_PCI=y",
    ),
)
