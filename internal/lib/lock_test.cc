// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/lib/lock.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

using testutil::TempDir;

// A child process holds the lock until the parent says that it waits.
TEST(LockFileTest, SecondHolderWaitsAndSaysSoOnce) {
  TempDir dir;
  std::string path = dir.Path("lock");
  // The child writes to ready once it holds the lock, and keeps it until a byte arrives on
  // release.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    UniqueFd held;
    // The child leaves by _exit, so it never returns into the test runner it was forked from;
    // codes 2 and 3 tell which step failed.
    if (!LockFile(path, &held, [] {}).ok()) _exit(2);
    char c = 0;
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int waits = 0;
  UniqueFd mine;
  // The byte that frees the child is sent from on_wait itself: were the callback not run before
  // the blocking flock, both processes would wait forever.
  Status st = LockFile(path, &mine, [&] {
    ++waits;
    ASSERT_EQ(write(release[1], &c, 1), 1);
  });
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(waits, 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  // Free now: no wait.
  mine.reset();
  UniqueFd again;
  EXPECT_TRUE(LockFile(path, &again, [&] { ++waits; }).ok());
  EXPECT_EQ(waits, 1);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
  // Opening a directory for writing fails with EISDIR, so the regular-file check is not reached.
  EXPECT_EQ(LockFile(dir.path(), &again, [] {}).text(), "open " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace lib
