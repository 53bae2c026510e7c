"""64-bit Arm kernels: the arm64 build, and armhf and armel through the
kernel's 32-bit compat path. The virt machine has one UART, the kernel's
console; init reports on a PCI serial port."""
from . import Build, DebianKernel, Guest

ARM64 = Build("arm64", "arm64", "aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu")

GUEST = Guest(
    name="arm64",
    kernel_arch="arm64",
    image_kinds=("arm64",),
    builds=(ARM64,),  # armhf and armel join once their builds exist
    init_build=ARM64,
    qemu="qemu-system-aarch64",
    qemu_package="qemu-system-arm",
    machine="virt",
    # The cheaper pointer authentication: QEMU's exact one costs boot time.
    cpu="max,pauth-impdef=on",
    qemu_args=(),
    console="ttyAMA0",
    report_device="/dev/ttyS0",
    console_args=("-serial", "file:{console}"),
    report_args=("-chardev", "file,id=results,path={results}", "-device", "pci-serial,chardev=results"),
    kernels=(DebianKernel("linux-image-cloud-arm64", "arm64"),),
    kvm_hosts=("aarch64",),
    cross_compile="aarch64-linux-gnu-",
    tree_image="arch/arm64/boot/Image",
)
