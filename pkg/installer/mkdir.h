// SPDX-License-Identifier: GPL-3.0-or-later
// The making of a directory entry of /home/pi, which the path table and the
// hardware directory share: made when missing, and refused when something
// else than a directory is there. Owner and mode are the caller's to set,
// through a descriptor of the entry.
#ifndef PKG_INSTALLER_MKDIR_H_
#define PKG_INSTALLER_MKDIR_H_

#include <sys/types.h>

#include <string>

#include "internal/lib/status.h"

namespace installer {

// Makes the directory name in the directory open at dir with mode (less the
// umask) unless an entry of that name is there; path is the entry's path as
// errors show it. An entry that is neither a directory nor a link fails
// ("mkdir PATH: not a directory"); a link is left to the caller's open,
// which names it as a link.
lib::Status MakeDirEntry(int dir, const std::string& name, const std::string& path, mode_t mode);

}  // namespace installer

#endif  // PKG_INSTALLER_MKDIR_H_
