# 32-bit little-endian ARM (EABI hard-float, unsigned char).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ETH_CROSS_TRIPLE arm-linux-gnueabihf)
set(ETH_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux.cmake)
# GCC notes on every std::vector of a small struct that its parameter
# passing changed in GCC 7.1: nothing here mixes objects of both.
if(NOT CMAKE_CXX_FLAGS_INIT MATCHES "-Wno-psabi")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-psabi")
endif()

