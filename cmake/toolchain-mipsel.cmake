# 32-bit little-endian MIPS (o32, signed char), Debian's mipsel.
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(ETH_CROSS_TRIPLE mipsel-linux-gnu)
set(ETH_CROSS_QEMU qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
