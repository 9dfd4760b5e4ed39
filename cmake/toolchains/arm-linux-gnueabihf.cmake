# SPDX-License-Identifier: GPL-3.0-or-later
# 32-bit board (Debian armhf): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(KARVELON_CROSS_TRIPLET arm-linux-gnueabihf)
set(KARVELON_CROSS_PROCESSOR arm)
set(KARVELON_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
