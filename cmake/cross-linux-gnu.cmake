# Shared part of the cross toolchain files: Debian's cross compilers are
# named after their target triple, TSC_CROSS_TRIPLE, and each knows its own
# C library. The cross builds make the program alone, which needs nothing
# else, so nothing is searched for in a sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TSC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TSC_CROSS_TRIPLE}-g++)
# Segments aligned to 64K: kernels of several architectures may use pages
# that large (arm64 and POWER, MIPS with 16K or 64K), and a kernel maps a
# program only when its segments start on pages of their own, including
# 32-bit Arm programs on arm64 kernels with 16K pages.
set(CMAKE_EXE_LINKER_FLAGS_INIT -Wl,-z,max-page-size=0x10000)
