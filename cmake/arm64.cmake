# Cross build for 64-bit ARM (Raspberry Pi 3/4/5 on a 64-bit OS):
#   cmake -S . -B build/arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
# Needs scripts/install-deps --arch arm64.
set(ORVEX_CROSS_TRIPLET aarch64-linux-gnu)
set(ORVEX_CROSS_PROCESSOR aarch64)
set(ORVEX_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/cross-debian.cmake)
