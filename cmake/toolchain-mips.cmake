# 32-bit big-endian MIPS (o32, signed char), as on many access points.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(ETH_CROSS_TRIPLE mips-linux-gnu)
set(ETH_CROSS_QEMU qemu-mips)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
