// SPDX-License-Identifier: GPL-3.0-or-later
// Helpers for the unit tests of the system-call layer and its users: what a
// call writes to standard error, and what a directory holds.
#ifndef INTERNAL_TESTUTIL_CAPTURE_H_
#define INTERNAL_TESTUTIL_CAPTURE_H_

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/testutil/tempdir.h"

namespace testutil {

// Entries of dir other than . and .., sorted, to see that no temporary file
// is left behind.
inline std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs f with standard error sent to file and returns what it wrote.
template <typename F>
std::string CaptureStderr(const std::string& file, F f) {
  fflush(stderr);
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  close(fd);
  f();
  dup2(saved, 2);
  close(saved);
  return ReadText(file);
}

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_CAPTURE_H_
