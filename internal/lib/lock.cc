// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "internal/lib/file.h"

namespace lib {

// Opens or creates the file, checks the type on the open descriptor rather than the path, then
// locks it. A failure after the open leaves the descriptor in *fd, still open.
Status LockFile(const std::string& path, UniqueFd* fd, const std::function<void()>& on_wait) {
  if (HasNul(path)) return SysError("open", path, EINVAL);
  if (int err = Open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, fd)) {
    return SysError("open", path, err);
  }
  struct stat st;
  if (int err = Fstat(fd->get(), &st)) return SysError("open", path, err);
  if (!S_ISREG(st.st_mode)) return NotRegularFile("open", path);
  // Tried without blocking first, so that on_wait runs only when EWOULDBLOCK shows another holder.
  int err = Flock(fd->get(), LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) {
    on_wait();
    err = Flock(fd->get(), LOCK_EX);
  }
  if (err != 0) return SysError("lock", path, err);
  return Status::OK();
}

}  // namespace lib
