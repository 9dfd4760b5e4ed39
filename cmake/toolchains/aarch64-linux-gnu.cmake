# SPDX-License-Identifier: GPL-3.0-or-later
# 64-bit board (Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(KARVELON_CROSS_TRIPLET aarch64-linux-gnu)
set(KARVELON_CROSS_PROCESSOR aarch64)
set(KARVELON_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
