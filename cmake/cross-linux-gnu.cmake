# Shared part of the cross toolchain files: Debian's cross compilers are
# named after their target triple, TSC_CROSS_TRIPLE, and each knows its own
# C library. The cross builds make the program alone, which needs nothing
# else, so nothing is searched for in a sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TSC_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TSC_CROSS_TRIPLE}-g++)
