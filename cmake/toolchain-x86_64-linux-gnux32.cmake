# x86-64 with 32-bit pointers, the x32 ABI, with Debian's
# g++-x86-64-linux-gnux32.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TSC_CROSS_TRIPLE x86_64-linux-gnux32)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
