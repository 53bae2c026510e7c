# 64-bit LoongArch (lp64d ABI), with Debian's g++-loongarch64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR loongarch64)
set(TSC_CROSS_TRIPLE loongarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
