# 32-bit Arm, hard-float EABI (Debian's armhf: ARMv7, VFPv3-D16, Thumb-2),
# with Debian's g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(TSC_CROSS_TRIPLE arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
