"""64-bit IBM Z kernels: the s390x build. The kernel logs on the SCLP's
VT220 console (ttysclp0); init reports on its line-mode console, a channel
of its own (sclp_line0). The line-mode console is not a byte stream: it
sends each line with the newline first, breaks lines at 320 columns and
expands tabs, and the boot loader writes its own early lines there (such as
"KASLR disabled: CPU has no PRNG") before the kernel starts. The other way
round is worse: the kernel also logs on the VT220 console when it is not
the one named on its command line."""
from . import CHECK_CONFIG, Build, Channels, DebianKernel, Guest, Qemu, Tree

S390X = Build("s390x", "s390x", "s390x-linux-gnu-g++", "g++-s390x-linux-gnu", qemu_user="qemu-s390x-static")

GUEST = Guest(
    name="s390x",
    image_kinds=("s390x",),
    builds=(S390X,),
    # Debian's kernels are built for a newer machine than QEMU's default CPU.
    boot=Qemu("qemu-system-s390x", "qemu-system-misc", machine="s390-ccw-virtio", cpu="max", lava_arch="s390x"),
    channels=Channels(
        console="ttysclp0",
        report_device="/dev/sclp_line0",
        console_args=("-chardev", "file,id=console,path={console}", "-device", "sclpconsole,chardev=console"),
        report_args=("-chardev", "file,id=results,path={results}", "-device", "sclplmconsole,chardev=results"),
    ),
    kernels=(DebianKernel("linux-image-s390x", "s390x"),),
    tree=Tree(
        kernel_arch="s390",
        cross_compile="s390x-linux-gnu-",
        image="arch/s390/boot/bzImage",
        config=CHECK_CONFIG
        + (
            "CONFIG_SCLP_TTY=y",
            "CONFIG_SCLP_CONSOLE=y",
            "CONFIG_SCLP_VT220_TTY=y",
            "CONFIG_SCLP_VT220_CONSOLE=y",
        ),
    ),
)
