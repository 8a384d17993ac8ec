# Shared part of the cross toolchains: Debian's cross compiler for
# ETH_CROSS_TRIPLE, libraries and headers from its sysroot only, and the
# target's executables (tests, test discovery) run under qemu-user with
# that sysroot as the dynamic loader's root.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${ETH_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ETH_CROSS_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${ETH_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(ETH_QEMU ${ETH_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ETH_QEMU} -L /usr/${ETH_CROSS_TRIPLE})
