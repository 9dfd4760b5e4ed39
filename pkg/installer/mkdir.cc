// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/mkdir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/lib/sys.h"

namespace installer {

lib::Status MakeDirEntry(int dir, const std::string& name, const std::string& path, mode_t mode) {
  if (int err = lib::MkdirAt(dir, name.c_str(), mode); err != 0 && err != EEXIST) {
    return lib::SysError("mkdir", path, err);
  }
  // An entry that was there already must be a directory; a link is left to
  // OpenEntry, which names it as a link.
  struct stat st;
  if (lib::FstatAt(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    return lib::SysError("mkdir", path, ENOTDIR);
  }
  return lib::Status::OK();
}

}  // namespace installer
