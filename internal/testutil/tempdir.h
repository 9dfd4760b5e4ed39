// SPDX-License-Identifier: GPL-3.0-or-later
// TempDir is a fresh, empty directory for one test, made with mkdtemp(3)
// under $TMPDIR (or /tmp when that is unset or empty), and removed with
// everything in it when the TempDir is dropped. Removal never follows a
// symbolic link out of the directory, and it makes directories writable and
// searchable first, so that a test that takes rights away from its own files
// still leaves nothing behind.
//
// A failed creation leaves path() empty and status() holding the mkdtemp
// error; tests check it with ASSERT_TRUE(dir.status().ok()).
#ifndef INTERNAL_TESTUTIL_TEMPDIR_H_
#define INTERNAL_TESTUTIL_TEMPDIR_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/lib/status.h"

namespace testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory's absolute path, without a trailing slash.
  const std::string& path() const { return path_; }
  // path() joined with the relative name rel by one slash.
  std::string Path(std::string_view rel) const;
  const lib::Status& status() const { return status_; }

 private:
  std::string path_;
  lib::Status status_;
};

// The file helpers of the tests and of the sandbox. They work through lib's
// system-call layer only, never through the file code that the tests check,
// and never follow a symbolic link in the last component of path: what a
// test reads or writes is the entry it names.

// Reads the whole regular file at path into *out.
lib::Status ReadWhole(const std::string& path, std::string* out);

// Makes path a regular file holding text with exactly the given mode,
// whatever the umask (an existing file is emptied first and gets the mode).
lib::Status WriteWhole(const std::string& path, std::string_view text, mode_t mode);

// ReadWhole for assertions: the content, or "<missing>" when it cannot be
// read.
std::string ReadText(const std::string& path);

// WriteWhole with mode 0644 for test set-up: a failure fails the test
// through gtest.
void WriteText(const std::string& path, std::string_view content);

// Removes path and, when it is a directory, everything below it. A symbolic
// link is removed itself, never followed. A path that does not exist is
// success; otherwise the first failure is returned and the rest of the tree
// is still removed as far as possible.
lib::Status RemoveAll(const std::string& path);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_TEMPDIR_H_
