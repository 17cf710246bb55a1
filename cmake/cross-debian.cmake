# Shared part of the toolchain files for the device's CPUs: Debian's own
# cross compilers (crossbuild-essential-<arch>) and the target's libraries
# installed multiarch (lib...-dev:<arch>) in /usr/lib/<triplet>, with qemu-user
# to run what is built. The including file sets ORVEX_CROSS_TRIPLET,
# ORVEX_CROSS_PROCESSOR and ORVEX_CROSS_QEMU.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVEX_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVEX_CROSS_TRIPLET})

set(CMAKE_C_COMPILER /usr/bin/${ORVEX_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER /usr/bin/${ORVEX_CROSS_TRIPLET}-g++)
foreach(compiler IN ITEMS ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  if(NOT EXISTS ${compiler})
    message(FATAL_ERROR "${compiler} is missing: run scripts/install-deps --arch <arch>")
  endif()
endforeach()

# pkg-config's cross wrapper reads only the target's .pc files.
set(PKG_CONFIG_EXECUTABLE /usr/bin/${ORVEX_CROSS_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")

# The target's libraries live beside the build machine's in the same root:
# programs (protoc, python3) are the build machine's, libraries, headers and
# CMake packages only the target's multiarch ones.
set(CMAKE_FIND_ROOT_PATH /usr/${ORVEX_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest and test discovery run target programs through qemu-user. The ARM
# loader under /lib (from libc6:<arch>) finds the multiarch libraries itself,
# so no sysroot prefix is needed.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${ORVEX_CROSS_QEMU})
