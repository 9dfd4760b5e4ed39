// SPDX-License-Identifier: GPL-3.0-or-later
// The hardware directory /home/pi/printer_hw: a checkout of the hardware
// variant's repository on the maker's git service. While the directory is
// missing it is cloned, by root's git, in a root-only staging directory in
// /home (not in /home/pi, where pi could rename it while git works by its
// path) and then moved into place in one rename that never replaces
// anything; so it is either whole or absent, and nothing of pi's can steer
// where git writes or what it runs. Once the directory exists it is never
// cloned, pulled or switched again; only its owner and mode, and those of its
// .git directory, are set on every run.
#ifndef PKG_INSTALLER_GIT_H_
#define PKG_INSTALLER_GIT_H_

#include <sys/types.h>

#include <string>

#include "internal/lib/status.h"

namespace installer {

inline constexpr char kHWDir[] = "/home/pi/printer_hw";

// Clones the repository into path when path is missing (logging the script
// as one "cmd:" entry), then gives path and path/.git the owner, group and
// mode. Neither is changed through a symbolic link. A failed or interrupted
// clone leaves path missing and the staging directory gone (a kill leaves
// it for the next clone to remove).
lib::Status УстановитьЖелезнуюДиру(const std::string& path, uid_t owner, gid_t group, mode_t mode);

}  // namespace installer

#endif  // PKG_INSTALLER_GIT_H_
