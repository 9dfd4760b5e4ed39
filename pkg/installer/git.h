// SPDX-License-Identifier: GPL-3.0-or-later
// The hardware directory /home/pi/printer_hw: a checkout of the hardware
// variant's repository on the maker's git service. While the directory is
// missing it is cloned, by root's git, in a root-only staging directory in
// /home (not in /home/pi, where pi could rename it while git works by its
// path) and then moved into place in one rename that never replaces
// anything; so it is either whole or absent, and nothing of pi's can steer
// where git writes or what it runs. Once the directory exists it is never
// cloned, pulled or switched again; only its owner and mode, and those of its
// .git directory, are set on every run, and only while both are root's
// already: a directory that someone else made there is refused.
#ifndef PKG_INSTALLER_GIT_H_
#define PKG_INSTALLER_GIT_H_

#include <sys/types.h>

#include <string>

#include "internal/lib/status.h"

namespace installer {

inline constexpr char kHWDir[] = "/home/pi/printer_hw";

// Clones the repository of hardware into path, the entry of home (the open
// /home/pi) that path names, when it is missing, by running script (the
// clone script, logged as one "cmd:" entry); a missing entry with hardware
// empty fails with "Hardware is not set ('hw' in /etc/config)". Then it gives
// path and path/.git the owner, group and mode. Neither is changed through a
// symbolic link, and neither is taken over from another user: one that
// belongs to someone else than owner fails ("chown PATH: belongs to another
// user (uid N); remove /home/pi/printer_hw for a fresh clone") and is left as
// it is. A failed or interrupted clone leaves path missing and the staging
// directory gone (a kill leaves it for the next clone to remove).
lib::Status УстановитьЖелезнуюДиру(int home, const std::string& path, uid_t owner, gid_t group,
                                   mode_t mode, const std::string& hardware,
                                   const std::string& script);

}  // namespace installer

#endif  // PKG_INSTALLER_GIT_H_
