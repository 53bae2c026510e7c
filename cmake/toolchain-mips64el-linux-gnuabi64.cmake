# 64-bit little-endian MIPS, n64 ABI (mips64el), with Debian's
# g++-mips64el-linux-gnuabi64.
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(TSC_CROSS_TRIPLE mips64el-linux-gnuabi64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
