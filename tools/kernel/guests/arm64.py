"""64-bit Arm kernels: the arm64 build, and armhf and armel through the
kernel's 32-bit compat path. The virt machine has one UART, the kernel's
console; init reports on a PCI serial port."""
from . import CHECK_CONFIG, Build, DebianKernel, Guest, releases_from
from .armhf import ARMEL, ARMHF, VIRT_CHANNELS, VIRT_SERIAL_CONFIG

ARM64 = Build("arm64", "arm64", "aarch64-linux-gnu-g++", "g++-aarch64-linux-gnu")

GUEST = Guest(
    name="arm64",
    kernel_arch="arm64",
    image_kinds=("arm64",),
    builds=(ARM64, ARMHF, ARMEL),
    init_build=ARM64,
    qemu="qemu-system-aarch64",
    qemu_package="qemu-system-arm",
    machine="virt",
    # The cheaper pointer authentication: QEMU's exact one costs boot time.
    # A CPU of the newest architecture, as the 16K-page kernels need, but
    # without SVE and SME: with SVE the builds' C library copies with SVE
    # (__memcpy_sve), and the kernel then traps, saves and restores the
    # vector state around the check's many syscalls and ptrace stops, which
    # under TCG made the check cost four times its amd64 time
    # (bench/README.md).
    cpu="max,pauth-impdef=on,sve=off,sme=off",
    qemu_args=(),
    **VIRT_CHANNELS,
    kernels=(
        DebianKernel("linux-image-cloud-arm64", "arm64"),
        # 16K pages: its compat path maps only 32-bit programs whose
        # segments start on pages that large, as the builds' do.
        DebianKernel("linux-image-arm64-16k", "arm64", releases=releases_from("trixie")),
    ),
    kvm_hosts=("aarch64",),
    cross_compile="aarch64-linux-gnu-",
    tree_image="arch/arm64/boot/Image",
    compat_options=(("armhf", "CONFIG_COMPAT"), ("armel", "CONFIG_COMPAT")),
    # The compat path for 32-bit Arm programs, which needs 4K pages unless
    # the kernel is configured for experts, and the kernel's helpers that
    # armel's C library calls.
    config_fragment=CHECK_CONFIG
    + ("CONFIG_COMPAT=y", "CONFIG_ARM64_4K_PAGES=y", "CONFIG_KUSER_HELPERS=y")
    + VIRT_SERIAL_CONFIG,
)
