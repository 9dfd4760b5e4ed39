# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules of the installer, and so the contents of its Debian package:
# debian/rules installs what these rules install (dh_auto_install), and
# debhelper adds the Debian changelog and strips the binary into the
# -dbgsym package. A plain `cmake --install` puts the same files under
# CMAKE_INSTALL_PREFIX. Everything is in the component karvelon-install.

include(GNUInstallDirs)

set(KARVELON_PACKAGE karvelon-install)

# The installer changes owners under /home/pi and so only ever runs as root:
# sbin, not bin.
install(TARGETS karvelon-install
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT ${KARVELON_PACKAGE})

# The manual page names the git service host the binary was built with.
configure_file(${PROJECT_SOURCE_DIR}/packaging/karvelon-install.8.in
               ${PROJECT_BINARY_DIR}/packaging/karvelon-install.8 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/karvelon-install.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT ${KARVELON_PACKAGE})

# The same file as debian/copyright, so that an install without the Debian
# package carries the licence statement too.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KARVELON_PACKAGE}
        COMPONENT ${KARVELON_PACKAGE})
