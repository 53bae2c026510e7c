# 32-bit little-endian MIPS, o32 ABI (mipsel), with Debian's
# g++-mipsel-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(TSC_CROSS_TRIPLE mipsel-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
