# Install rules of the board's Debian package. Everything the package ships
# is installed in the component karvelon-install; scripts/package installs
# that component into a staging root (cmake --install --component), compresses
# the manual page and changelog, and wraps the tree with dpkg-deb. A plain
# `cmake --install` puts the same files under CMAKE_INSTALL_PREFIX.

include(GNUInstallDirs)

set(KARVELON_PACKAGE karvelon-install)

# The installer changes owners under /home/pi and so only ever runs as root:
# sbin, not bin.
if(TARGET karvelon-install)
  install(TARGETS karvelon-install
          RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
          COMPONENT ${KARVELON_PACKAGE})
else()
  message(STATUS "karvelon-install is not defined yet; the package will lack the installer")
endif()

# The manual page names the git service host the binary was built with.
configure_file(${PROJECT_SOURCE_DIR}/packaging/karvelon-install.8.in
               ${PROJECT_BINARY_DIR}/packaging/karvelon-install.8 @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/karvelon-install.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
        COMPONENT ${KARVELON_PACKAGE})

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_SOURCE_DIR}/packaging/changelog
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KARVELON_PACKAGE}
        COMPONENT ${KARVELON_PACKAGE})
