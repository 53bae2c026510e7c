# 32-bit Arm, soft-float EABI (Debian's armel: ARMv5TE), with Debian's
# g++-arm-linux-gnueabi.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(TSC_CROSS_TRIPLE arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
