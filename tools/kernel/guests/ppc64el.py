"""64-bit little-endian POWER kernels: the ppc64el build. The pseries
machine's consoles are hypervisor virtual terminals: the kernel logs on
the first (hvc0), init reports on a second one (hvc1)."""
from . import CHECK_CONFIG, Build, Channels, DebianKernel, Guest, Qemu, Tree

PPC64EL = Build("ppc64el", "ppc64el", "powerpc64le-linux-gnu-g++", "g++-powerpc64le-linux-gnu",
                qemu_user="qemu-ppc64le-static")

GUEST = Guest(
    name="ppc64el",
    image_kinds=("ppc64el",),
    builds=(PPC64EL,),
    # QEMU's own small firmware instead of SLOF, which costs some 8 s of
    # every boot: the kernel and initramfs are loaded directly.
    boot=Qemu("qemu-system-ppc64", "qemu-system-ppc", machine="pseries,x-vof=on", lava_arch="ppc64"),
    channels=Channels(
        console="hvc0",
        report_device="/dev/hvc1",
        console_args=("-chardev", "file,id=console,path={console}", "-device", "spapr-vty,chardev=console"),
        report_args=("-chardev", "file,id=results,path={results}", "-device", "spapr-vty,chardev=results"),
    ),
    kernels=(DebianKernel("linux-image-powerpc64le", "ppc64el"),),
    tree=Tree(
        kernel_arch="powerpc",
        cross_compile="powerpc64le-linux-gnu-",
        image="vmlinux",
        defconfig="ppc64le_defconfig",
        config=CHECK_CONFIG
        + (
            "CONFIG_PPC64=y",
            "CONFIG_CPU_LITTLE_ENDIAN=y",
            "CONFIG_PPC_PSERIES=y",
            "CONFIG_HVC_CONSOLE=y",
        ),
    ),
)
