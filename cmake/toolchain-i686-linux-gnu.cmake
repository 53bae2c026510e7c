# 32-bit x86 with Debian's g++-i686-linux-gnu. Not gcc-multilib and -m32:
# Debian's multilib packages conflict with its cross compilers.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TSC_CROSS_TRIPLE i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
