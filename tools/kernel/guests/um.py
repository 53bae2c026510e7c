"""User-mode Linux: the kernel is a host executable (ARCH=um) and its
processes are host processes, so the amd64 build runs in it as it is.
Init reports on the second serial line, whose output is an open file of
the host; the kernel's console writes to another one. "{results}" and
"{console}" in an argument stand for those files' descriptor numbers."""
import dataclasses

from . import CHECK_CONFIG, Channels, Guest, Tree, UserModeLinux
from .x86_64 import AMD64

# The amd64 build under the name of the guest it runs on here, so that
# --build um picks user-mode Linux and --build amd64 the QEMU guest.
UM = dataclasses.replace(AMD64, name="um")

GUEST = Guest(
    name="um",
    image_kinds=("um",),
    builds=(UM,),
    # A fixed delay-loop count spares the calibration, a tenth of a second
    # of each boot; the kernel's own delays do not matter to the check.
    boot=UserModeLinux(cmdline=("mem=256M", "lpj=10000000")),
    channels=Channels(
        console="tty0",
        report_device="/dev/ttyS1",
        # Every line is silent unless named; input comes from nowhere.
        console_args=("con=null", "ssl=null", "con0=null,fd:{console}"),
        report_args=("ssl1=null,fd:{results}",),
    ),
    tree=Tree(
        kernel_arch="um",
        image="linux",
        config=(
            *CHECK_CONFIG,
            "CONFIG_64BIT=y",
            "CONFIG_STDERR_CONSOLE=y",
            "CONFIG_SSL=y",
            "CONFIG_NULL_CHAN=y",
        ),
    ),
)
