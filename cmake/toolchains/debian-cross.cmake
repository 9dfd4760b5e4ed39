# SPDX-License-Identifier: GPL-3.0-or-later
# Shared part of the cross toolchains for the board: Debian's cross compilers
# (g++-TRIPLET) building against the target's libraries from Debian's
# multiarch packages (libyaml-dev:ARCH, libgtest-dev:ARCH, ...), which live in
# /usr/lib/TRIPLET beside the host's. Test programs run under user-mode
# emulation, which is what lets ctest and gtest_discover_tests work on the
# build machine.
#
# Included by the per-target files, which set KARVELON_CROSS_TRIPLET,
# KARVELON_CROSS_PROCESSOR and KARVELON_CROSS_QEMU first.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KARVELON_CROSS_PROCESSOR})

set(CMAKE_C_COMPILER ${KARVELON_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KARVELON_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KARVELON_CROSS_TRIPLET})

# Multiarch keeps the target's libraries under the host's own prefix, so the
# searches stay on the host's root; CMAKE_LIBRARY_ARCHITECTURE steers them to
# /usr/lib/TRIPLET, where the host's copies of the same libraries are not.
# Programs found are host tools.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# pkg-config must see only the target's .pc files; yaml-0.1.pc differs per
# architecture only in its libdir, and picking the host's would link the
# wrong libyaml. The toolchain file is read on every configure, so the
# environment is in place whenever pkg_check_modules runs.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${KARVELON_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The programs run against the target's runtime from Debian's multiarch
# packages (libc6:ARCH, libstdc++6:ARCH, libgcc-s1:ARCH, libyaml-0-2:ARCH),
# as on the board: the emulator finds /lib/LOADER and /usr/lib/TRIPLET on the
# host's root. No -L /usr/TRIPLET: the cross toolchain's libc there is another
# build of glibc than the multiarch one, and a loader from one with a libc from
# the other crashes (fork in death tests, for one). The end-to-end tests hand
# the same emulator to the sandbox, which starts the cross-built installer
# through it (INSTALLER_LAUNCHER).
find_program(KARVELON_CROSS_QEMU_PROGRAM NAMES ${KARVELON_CROSS_QEMU} ${KARVELON_CROSS_QEMU}-static)
if(KARVELON_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KARVELON_CROSS_QEMU_PROGRAM})
else()
  message(WARNING "${KARVELON_CROSS_QEMU} not found (Debian package qemu-user): "
                  "the target's tests can be built but not run here")
endif()
