"""64-bit LoongArch kernels: the loong64 build. Debian's images are EFI
applications (a zboot image of zstd), which QEMU boots only through the EDK2
firmware; bookworm's QEMU (7.2) and its qemu-user know no LSX, which
Debian's loong64 C library uses, and bookworm packages neither the
firmware nor a cross compiler: all three come from trixie. The virt
machine has one UART, the kernel's console; init reports on a virtio
console (hvc0), as on riscv64."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest, Qemu, Tree, releases_from
from .riscv64 import VIRTIO_CONSOLE

# Its compiler and its qemu-user (qemu-user's qemu-loongarch64) from trixie.
LOONG64 = Build("loong64", "loong64", "loongarch64-linux-gnu-g++", "g++-loongarch64-linux-gnu",
                qemu_user="qemu-loongarch64", release="trixie")

GUEST = Guest(
    name="loong64",
    image_kinds=("loongarch64",),
    builds=(LOONG64,),
    # LAVA's QEMU device type names no loongarch64.
    boot=Qemu("qemu-system-loongarch64", "qemu-system-misc", machine="virt",
              firmware="/usr/share/qemu-efi-loongarch64/QEMU_EFI.fd",
              release="trixie", extra=("qemu-efi-loongarch64",)),
    channels=VIRTIO_CONSOLE,
    # The releases that have the architecture.
    kernels=(DebianKernel("linux-image-loong64", "loong64", releases=releases_from("forky")),),
    uname=("loongarch64",),
    tree=Tree(
        kernel_arch="loongarch",
        cross_compile="loongarch64-linux-gnu-",
        image="arch/loongarch/boot/vmlinuz.efi",
        config=CHECK_CONFIG
        + (
            "CONFIG_EFI=y",
            "CONFIG_EFI_STUB=y",
            "CONFIG_SERIAL_8250=y",
            "CONFIG_SERIAL_8250_CONSOLE=y",
            "CONFIG_PCI=y",
            "CONFIG_PCI_LOONGSON=y",
            "CONFIG_VIRTIO_MENU=y",
            "CONFIG_VIRTIO_PCI=y",
            "CONFIG_VIRTIO_CONSOLE=y",
        ),
    ),
)
