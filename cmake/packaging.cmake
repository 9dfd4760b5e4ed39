# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules of the installer, and so the contents of its Debian package:
# debian/rules installs what these rules install (dh_auto_install), and
# debhelper adds the Debian changelog, compresses the manual page and the
# larger documents and strips the binary into the -dbgsym package. A plain
# `cmake --install` puts the same files under CMAKE_INSTALL_PREFIX.
# Everything is in the component karvelon-install.

include(GNUInstallDirs)

set(KARVELON_PACKAGE karvelon-install)

# The installer changes owners under /home/pi and so only ever runs as root:
# sbin, not bin.
install(TARGETS karvelon-install
        RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT ${KARVELON_PACKAGE})

# The manual page names the git service host the binary was built with, and
# carries the date of the newest debian/changelog entry (the release it
# belongs to), so that the page is the same on every build of one release.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog)
file(STRINGS ${PROJECT_SOURCE_DIR}/debian/changelog _trailers REGEX "^ -- ")
list(GET _trailers 0 _trailer)
if(NOT _trailer MATCHES ", ([0-9]?[0-9]) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "debian/changelog: no date in the trailer line '${_trailer}'")
endif()
set(_day ${CMAKE_MATCH_1})
set(_year ${CMAKE_MATCH_3})
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months ${CMAKE_MATCH_2} _month)
math(EXPR _month "${_month} + 1")
foreach(_part _day _month)
  if(${_part} LESS 10)
    math(EXPR ${_part} "${${_part}}")
    set(${_part} 0${${_part}})
  endif()
endforeach()
set(KARVELON_RELEASE_DATE ${_year}-${_month}-${_day})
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

# What a board's administrator reads: packaging/README.md, written for
# the board's user (running the installer, what it needs, what each
# failure line means), not the developers' README of the source tree.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${KARVELON_PACKAGE}
        COMPONENT ${KARVELON_PACKAGE})
