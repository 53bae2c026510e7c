"""64-bit Arm kernels: the arm64 build, and armhf and armel through the
kernel's 32-bit compat path. The virt machine has one UART, the kernel's
console; init reports on a PCI serial port."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest, Qemu, Tree, releases_from
from .armhf import ARMEL, ARMHF, VIRT_CHANNELS, VIRT_SERIAL_CONFIG

ARM64 = Build("arm64", "arm64", "aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu", qemu_user="qemu-aarch64-static")

GUEST = Guest(
    name="arm64",
    image_kinds=("arm64",),
    builds=(ARM64, ARMHF, ARMEL),
    # The cheaper pointer authentication: QEMU's exact one costs boot time.
    # A CPU of the newest architecture, as the 16K-page kernels need, but
    # without SVE and SME: with SVE the builds' C library copies with SVE
    # (__memcpy_sve), and the kernel then traps, saves and restores the
    # vector state around the check's many syscalls and ptrace stops, which
    # under TCG made the check cost four times its amd64 time
    # (bench/README.md).
    boot=Qemu("qemu-system-aarch64", "qemu-system-arm", machine="virt", cpu="max,pauth-impdef=on,sve=off,sme=off",
              kvm_hosts=("aarch64",), lava_arch="aarch64"),
    channels=VIRT_CHANNELS,
    kernels=(
        DebianKernel("linux-image-cloud-arm64", "arm64"),
        # 16K pages: its compat path maps only 32-bit programs whose
        # segments start on pages that large, as the builds' do.
        DebianKernel("linux-image-arm64-16k", "arm64", releases=releases_from("trixie")),
    ),
    compat_options=(("armhf", "CONFIG_COMPAT"), ("armel", "CONFIG_COMPAT")),
    tree=Tree(
        kernel_arch="arm64",
        cross_compile="aarch64-linux-gnu-",
        image="arch/arm64/boot/Image",
        # The compat path for 32-bit Arm programs, which needs 4K pages unless
        # the kernel is configured for experts, and the kernel's helpers that
        # armel's C library calls.
        config=CHECK_CONFIG
        + ("CONFIG_COMPAT=y", "CONFIG_ARM64_4K_PAGES=y", "CONFIG_KUSER_HELPERS=y")
        + VIRT_SERIAL_CONFIG,
    ),
)
