# Cross build for 32-bit ARM with hardware floating point (Raspberry Pi OS
# 32-bit, Debian armhf):
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Needs scripts/install-deps --arch armhf.
set(ORVEX_CROSS_TRIPLET arm-linux-gnueabihf)
set(ORVEX_CROSS_PROCESSOR arm)
set(ORVEX_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
