"""64-bit LoongArch kernels: the loong64 build. Debian's images are EFI
applications (a zboot image of zstd); QEMU boots them without firmware,
given the EFI application inside (boot/qemu.py unpacks it), and hands the
kernel a device tree. Bookworm's QEMU (7.2) and its qemu-user know no
LSX, which Debian's loong64 C library uses, and bookworm packages no
cross compiler: both come from trixie. The virt machine's device tree
has four UARTs: the kernel's console and init's report are the first
two, as on a PC."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest, Qemu, Tree, releases_from
from .x86_64 import PC_CHANNELS

# Its compiler and its qemu-user (qemu-user's qemu-loongarch64) from trixie.
LOONG64 = Build("loong64", "loong64", "loongarch64-linux-gnu-g++", "g++-loongarch64-linux-gnu",
                qemu_user="qemu-loongarch64", release="trixie")

GUEST = Guest(
    name="loong64",
    image_kinds=("loongarch64",),
    builds=(LOONG64,),
    # LAVA's QEMU device type names no loongarch64. Booted without the
    # EDK2 firmware (which the root still holds, for a boot by hand), which
    # cost three seconds of every boot (bench/README.md). Without the
    # firmware's ACPI tables the kernel probes the i8042 ports that the
    # virt machine does not map, and oopses there: that driver is not run.
    boot=Qemu("qemu-system-loongarch64", "qemu-system-misc", machine="virt",
              release="trixie", extra=("qemu-efi-loongarch64",), cmdline=("initcall_blacklist=i8042_init",)),
    channels=PC_CHANNELS,
    # The releases that have the architecture.
    kernels=(DebianKernel("linux-image-loong64", "loong64", releases=releases_from("forky")),),
    uname=("loongarch64",),
    # The ELF vmlinux, which QEMU loads as it is: no EFI stub or zboot
    # wrapper to build. The kernel finds QEMU's device tree through the EFI
    # system table QEMU hands it (CONFIG_EFI), and in it its UARTs and the
    # syscon registers that power the machine off and reset it (without
    # firmware, nothing else ends the guest); the symbols that the
    # command line's initcall_blacklist names the i8042 driver by; and LSX,
    # which trixie's compiler uses in every loong64 program (a kernel
    # without it kills init with SIGILL).
    tree=Tree(
        kernel_arch="loongarch",
        cross_compile="loongarch64-linux-gnu-",
        image="vmlinux",
        config=CHECK_CONFIG
        + (
            "CONFIG_EFI=y",
            "CONFIG_SERIAL_8250=y",
            "CONFIG_SERIAL_8250_CONSOLE=y",
            "CONFIG_SERIAL_OF_PLATFORM=y",
            "CONFIG_POWER_RESET=y",
            "CONFIG_POWER_RESET_SYSCON=y",
            "CONFIG_POWER_RESET_SYSCON_POWEROFF=y",
            "CONFIG_KALLSYMS=y",
            "CONFIG_CPU_HAS_LSX=y",
        ),
    ),
)
