// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "internal/lib/sys.h"

namespace lib {

namespace {

// Opens the directory name inside dirfd without following a link; a link or
// any other entry gives ENOTDIR. The device of the directory goes to *dev.
int OpenDirAt(int dirfd, const char* name, UniqueFd* fd, dev_t* dev) {
  if (int err = OpenAt(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, fd)) {
    return err == ELOOP ? ENOTDIR : err;
  }
  struct stat st;
  if (int err = Fstat(fd->get(), &st)) return err;
  *dev = st.st_dev;
  return 0;
}

Status RemoveBelow(int fd, dev_t dev, const std::string& path) {
  std::vector<std::string> names;
  if (int err = ReadDirNames(fd, &names)) return SysError("remove", path, err);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st;
    int err = FstatAt(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (err == ENOENT) continue;
    if (err != 0) return SysError("remove", child, err);
    if (S_ISDIR(st.st_mode)) {
      // A file system mounted inside the tree is not the tree's to empty.
      if (st.st_dev != dev) return SysError("remove", child, EXDEV);
      UniqueFd sub;
      dev_t sub_dev;
      if (int oerr = OpenDirAt(fd, name.c_str(), &sub, &sub_dev)) {
        return SysError("remove", child, oerr);
      }
      if (sub_dev != dev) return SysError("remove", child, EXDEV);
      if (Status s = RemoveBelow(sub.get(), dev, child); !s.ok()) return s;
      sub.reset();
      err = UnlinkAt(fd, name.c_str(), AT_REMOVEDIR);
    } else {
      err = UnlinkAt(fd, name.c_str(), 0);
    }
    if (err != 0 && err != ENOENT) return SysError("remove", child, err);
  }
  return Status::OK();
}

// Opens the regular file name inside dirfd to flush it, never following a
// link and never blocking on whatever might be there instead.
int OpenFileAt(int dirfd, const char* name, UniqueFd* fd) {
  return OpenAt(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0, fd);
}

// One pass over the tree below fd: with flush false it starts the
// write-back of every regular file, with flush true it flushes every file
// and every subdirectory, each after its contents.
Status FlushBelow(int fd, dev_t dev, const std::string& path, bool flush) {
  UniqueFd list;
  if (int err = OpenAt(fd, ".", O_RDONLY | O_DIRECTORY, 0, &list)) {
    return SysError("sync", path, err);
  }
  std::vector<std::string> names;
  if (int err = ReadDirNames(list.get(), &names)) return SysError("sync", path, err);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st;
    if (int err = FstatAt(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW)) {
      return SysError("sync", child, err);
    }
    UniqueFd sub;
    if (S_ISDIR(st.st_mode)) {
      if (st.st_dev != dev) return SysError("sync", child, EXDEV);
      dev_t sub_dev;
      if (int err = OpenDirAt(fd, name.c_str(), &sub, &sub_dev))
        return SysError("sync", child, err);
      if (sub_dev != dev) return SysError("sync", child, EXDEV);
      if (Status s = FlushBelow(sub.get(), dev, child, flush); !s.ok()) return s;
    } else if (S_ISREG(st.st_mode)) {
      if (int err = OpenFileAt(fd, name.c_str(), &sub)) return SysError("sync", child, err);
      // Only a head start for the flush below, which reports what fails.
      if (!flush) (void)StartWriteback(sub.get());
    } else {
      continue;
    }
    if (flush) {
      if (int err = Fsync(sub.get())) return SysError("sync", child, err);
    }
  }
  return Status::OK();
}

}  // namespace

Status FlushTree(int fd, const std::string& path) {
  struct stat st;
  if (int err = Fstat(fd, &st)) return SysError("sync", path, err);
  if (!S_ISDIR(st.st_mode)) return SysError("sync", path, ENOTDIR);
  if (Status s = FlushBelow(fd, st.st_dev, path, false); !s.ok()) return s;
  if (Status s = FlushBelow(fd, st.st_dev, path, true); !s.ok()) return s;
  if (int err = Fsync(fd)) return SysError("sync", path, err);
  return Status::OK();
}

Status RemoveContents(int fd, const std::string& path) {
  struct stat st;
  if (int err = Fstat(fd, &st)) return SysError("remove", path, err);
  if (!S_ISDIR(st.st_mode)) return SysError("remove", path, ENOTDIR);
  return RemoveBelow(fd, st.st_dev, path);
}

Status RemoveDirAt(int dirfd, const std::string& name, int fd, const std::string& path) {
  struct stat mine, named;
  if (int err = Fstat(fd, &mine)) return SysError("remove", path, err);
  int err = FstatAt(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
  if (err == ENOENT) return Status::OK();
  if (err != 0) return SysError("remove", path, err);
  if (named.st_dev != mine.st_dev || named.st_ino != mine.st_ino) return Status::OK();
  if (int uerr = UnlinkAt(dirfd, name.c_str(), AT_REMOVEDIR)) return SysError("remove", path, uerr);
  return Status::OK();
}

}  // namespace lib
