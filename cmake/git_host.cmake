# SPDX-License-Identifier: GPL-3.0-or-later
# The git service host (HW_GIT_HOST) becomes one generated header,
# git_host.h, which the installer and the test sandbox include through the
# interface target installer::git_host. The value is checked here, once, so
# that it can be pasted into a C++ string and an https URL as it is.

# The default names no real service; a build meant for a board sets it.
set(HW_GIT_HOST_PLACEHOLDER "git.karvelon.example")
set(HW_GIT_HOST "${HW_GIT_HOST_PLACEHOLDER}" CACHE STRING
  "Host of the hardware-configuration git service")

# A DNS host name: dot-separated labels of letters, digits and inner hyphens,
# each at most 63 characters, 253 in all.
set(_label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
string(LENGTH "${HW_GIT_HOST}" _length)
if(NOT HW_GIT_HOST MATCHES "^${_label}(\\.${_label})*$" OR _length GREATER 253)
  message(FATAL_ERROR "HW_GIT_HOST='${HW_GIT_HOST}' is not a host name "
    "(letters, digits and inner hyphens in dot-separated labels)")
endif()
string(REPLACE "." ";" _labels "${HW_GIT_HOST}")
foreach(_l IN LISTS _labels)
  string(LENGTH "${_l}" _length)
  if(_length GREATER 63)
    message(FATAL_ERROR "HW_GIT_HOST='${HW_GIT_HOST}': the label '${_l}' is longer than 63 characters")
  endif()
endforeach()
if(HW_GIT_HOST STREQUAL HW_GIT_HOST_PLACEHOLDER)
  message(WARNING "HW_GIT_HOST is left at its placeholder ${HW_GIT_HOST_PLACEHOLDER}: "
    "the installer will clone from a host that does not exist. Fine for the tests "
    "and the demo; for a board, configure with -DHW_GIT_HOST=<the git service's host>.")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/git_host.h.in
  ${PROJECT_BINARY_DIR}/generated/git_host.h @ONLY)
add_library(installer_git_host INTERFACE)
add_library(installer::git_host ALIAS installer_git_host)
target_include_directories(installer_git_host INTERFACE ${PROJECT_BINARY_DIR}/generated)
