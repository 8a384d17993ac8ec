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

# GCC 12 sees overlapping copies in std::string's inlined code at -O3 on
# these 32-bit targets where there are none (a false positive of
# -Wrestrict, GCC bug 105329), which -Werror would make a failed build.
if(NOT CMAKE_CXX_FLAGS_INIT MATCHES "-Wno-restrict")
  string(APPEND CMAKE_CXX_FLAGS_INIT " -Wno-restrict")
endif()

find_program(ETH_QEMU ${ETH_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${ETH_QEMU} -L /usr/${ETH_CROSS_TRIPLE})

# The Linux platform's libraries of the target (Debian's packages unpacked
# by scripts/install-cross-deps.sh into ETH_CROSS_SYSROOT): found there
# only, by CMake and by pkg-config, and the libraries they need in turn
# found there at link time and under qemu-user.
if(ETH_CROSS_SYSROOT AND EXISTS ${ETH_CROSS_SYSROOT})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ETH_CROSS_SYSROOT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ETH_CROSS_SYSROOT})
  set(ETH_CROSS_LIBDIRS ${ETH_CROSS_SYSROOT}/usr/lib/${ETH_CROSS_TRIPLE} ${ETH_CROSS_SYSROOT}/lib/${ETH_CROSS_TRIPLE})
  set(ENV{PKG_CONFIG_LIBDIR}
      "${ETH_CROSS_SYSROOT}/usr/lib/${ETH_CROSS_TRIPLE}/pkgconfig:${ETH_CROSS_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ETH_CROSS_SYSROOT})
  string(REPLACE ";" ":" ETH_CROSS_LIBPATH "${ETH_CROSS_LIBDIRS}")
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ETH_CROSS_LIBPATH}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ETH_CROSS_LIBPATH}")
  list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E LD_LIBRARY_PATH=${ETH_CROSS_LIBPATH})
endif()
