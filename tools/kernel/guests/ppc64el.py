"""64-bit little-endian POWER kernels: the ppc64el build. The pseries
machine's consoles are hypervisor virtual terminals: the kernel logs on
the first (hvc0), init reports on a second one (hvc1)."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest

PPC64EL = Build("ppc64el", "ppc64el", "powerpc64le-linux-gnu-g++", "g++-powerpc64le-linux-gnu")

GUEST = Guest(
    name="ppc64el",
    kernel_arch="powerpc",
    image_kinds=("ppc64el",),
    builds=(PPC64EL,),
    init_build=PPC64EL,
    qemu="qemu-system-ppc64",
    qemu_package="qemu-system-ppc",
    # QEMU's own small firmware instead of SLOF, which costs some 8 s of
    # every boot: the kernel and initramfs are loaded directly.
    machine="pseries,x-vof=on",
    cpu=None,
    qemu_args=(),
    console="hvc0",
    report_device="/dev/hvc1",
    console_args=("-chardev", "file,id=console,path={console}", "-device", "spapr-vty,chardev=console"),
    report_args=("-chardev", "file,id=results,path={results}", "-device", "spapr-vty,chardev=results"),
    # bullseye's are no longer in the archive; trixie's index names
    # packages whose files it does not serve (also in trixie-security).
    kernels=(DebianKernel("linux-image-powerpc64le", "ppc64el", releases=("bookworm",)),),
    cross_compile="powerpc64le-linux-gnu-",
    tree_image="vmlinux",
    tree_defconfig="ppc64le_defconfig",
    config_fragment=CHECK_CONFIG
    + (
        "CONFIG_PPC64=y",
        "CONFIG_CPU_LITTLE_ENDIAN=y",
        "CONFIG_PPC_PSERIES=y",
        "CONFIG_HVC_CONSOLE=y",
    ),
)
