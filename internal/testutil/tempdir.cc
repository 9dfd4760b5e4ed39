// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/tempdir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/sys.h"

namespace testutil {
namespace {

// Creates and removes the tests' temporary directories and reads and writes whole files for them.
// The constructor of TempDir makes the directory and the destructor hands it to RemoveAll, which
// lets RemoveAt descend the tree by open directory handles, not by full paths. Failures travel as
// lib::Status values; a removal keeps the first one and carries on. ReadText and WriteText wrap
// ReadWhole and WriteWhole for use in assertions and set-up.
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Removes the entry name of the directory parent; path is only for messages.
int RemoveAt(int parent, const std::string& name, const std::string& path, lib::Status* first) {
  // Keeps the first failure only: later ones, such as a directory that is not empty because a
  // child stayed, are often mere consequences of it.
  auto note = [&](const char* op, int err) {
    if (first->ok()) *first = lib::SysError(op, path, err);
    return err;
  };
  struct stat st;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : note("lstat", errno);
  }
  if (S_ISDIR(st.st_mode)) {
    // Owner rights first: root ignores them, anybody else needs them to list
    // and empty a directory that a test made read-only.
    if ((st.st_mode & 0700) != 0700) {
      // A failure shows at the open below.
      int ignored = fchmodat(parent, name.c_str(), st.st_mode | 0700, 0);
      (void)ignored;
    }
    lib::UniqueFd fd;
    // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since fstatat looked
    // at it.
    int err = lib::OpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd);
    if (err != 0) return note("open", err);
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(fd.get()));
    if (!dir) return note("open", errno);
    fd.release();  // the DIR owns it now
    std::vector<std::string> names;
    for (;;) {
      // readdir returns null both at the end and on an error, so errno must be cleared before each
      // call to tell them apart.
      errno = 0;
      struct dirent* e = readdir(dir.get());
      if (e == nullptr) {
        if (errno != 0) note("read", errno);
        break;
      }
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    // The names were collected first because removing entries while readdir walks the directory
    // may disturb the walk. The handle stays open during the descent, so each level of depth costs
    // one descriptor.
    for (const std::string& n : names) RemoveAt(::dirfd(dir.get()), n, path + "/" + n, first);
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return note("remove", errno);
    }
    return 0;
  }
  if (unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return note("remove", errno);
  return 0;
}

}  // namespace

lib::Status RemoveAll(const std::string& path) {
  lib::Status first;
  RemoveAt(AT_FDCWD, path, path, &first);
  return first;
}

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  std::string tmpl = (base != nullptr && *base != '\0') ? base : "/tmp";
  while (tmpl.size() > 1 && tmpl.back() == '/') tmpl.pop_back();
  tmpl += "/karvelon-test.XXXXXX";
  // mkdtemp overwrites the X's in place and needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    status_ = lib::SysError("mkdtemp", tmpl, errno);
    return;
  }
  path_ = buf.data();
  // A relative $TMPDIR gives a relative path, which would name another place after a change of
  // directory. If getcwd fails, the path stays relative.
  if (path_[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd != nullptr) {
      path_ = std::string(cwd) + "/" + path_;
      free(cwd);
    }
  }
}

TempDir::~TempDir() {
  // The path is empty when creation failed. A destructor cannot return the status, so it is
  // dropped.
  if (!path_.empty()) RemoveAll(path_).Ignore();
}

std::string TempDir::Path(std::string_view rel) const {
  std::string p = path_;
  p += '/';
  p += rel;
  return p;
}

lib::Status ReadWhole(const std::string& path, std::string* out) {
  out->clear();
  lib::UniqueFd fd;
  // Without O_NONBLOCK, opening a FIFO that has no writer would block before the type check below
  // is reached.
  int err = lib::Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, &fd);
  if (err != 0) return lib::SysError("open", path, err);
  struct stat st;
  err = lib::Fstat(fd.get(), &st);
  if (err != 0) return lib::SysError("stat", path, err);
  // A FIFO or a device could block or never end.
  if (!S_ISREG(st.st_mode)) {
    return lib::SysError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  }
  err = lib::ReadAll(fd.get(), out);
  if (err != 0) return lib::SysError("read", path, err);
  return lib::Status::OK();
}

lib::Status WriteWhole(const std::string& path, std::string_view text, mode_t mode) {
  lib::UniqueFd fd;
  // The mode 0600 applies only to a file created here and lets the owner alone in until Fchmod
  // sets the final one.
  int err = lib::Open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600, &fd);
  if (err != 0) return lib::SysError("open", path, err);
  err = lib::WriteAll(fd.get(), text);
  if (err != 0) return lib::SysError("write", path, err);
  // The umask of the test process must not decide the mode.
  err = lib::Fchmod(fd.get(), mode);
  if (err != 0) return lib::SysError("chmod", path, err);
  // Closed by hand because some file systems report a failed write only at close, and the
  // destructor of fd could not pass that on.
  err = fd.Close();
  if (err != 0) return lib::SysError("close", path, err);
  return lib::Status::OK();
}

std::string ReadText(const std::string& path) {
  std::string text;
  return ReadWhole(path, &text).ok() ? text : "<missing>";
}

void WriteText(const std::string& path, std::string_view content) {
  lib::Status s = WriteWhole(path, content, 0644);
  EXPECT_TRUE(s.ok()) << s.text();
}

}  // namespace testutil
