// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/tempdir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"

namespace testutil {
namespace {

// Checks TempDir and RemoveAll on real directories, including those that are hard to remove. Inner
// scopes end a TempDir's life early, so that the test can look at what its destructor left. Exists
// uses lstat, so a dangling symbolic link still counts as present.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

TEST(TempDirTest, MadeEmptyAndRemovedWithEverythingInIt) {
  std::string path;
  // Lies outside the directory under test and is the target of the link; "keep" would vanish if
  // removal followed it.
  TempDir outside;
  ASSERT_TRUE(outside.status().ok()) << outside.status().text();
  ASSERT_EQ(mkdir(outside.Path("keep").c_str(), 0755), 0);
  {
    TempDir dir;
    ASSERT_TRUE(dir.status().ok()) << dir.status().text();
    path = dir.path();
    ASSERT_EQ(path[0], '/');
    EXPECT_EQ(dir.Path("a/b"), path + "/a/b");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // Rights taken away, a FIFO and a link that points out of the directory:
    // removal must neither stop at the first nor follow the last.
    ASSERT_EQ(mkdir(dir.Path("locked").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("locked/inner").c_str(), 0755), 0);
    int fd = open(dir.Path("locked/inner/f").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chmod(dir.Path("locked/inner").c_str(), 0), 0);
    ASSERT_EQ(chmod(dir.Path("locked").c_str(), 0500), 0);
    ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), dir.Path("out").c_str()), 0);
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(Exists(outside.Path("keep")));
}

TEST(TempDirTest, RemoveAllOfMissingPathIsSuccess) {
  TempDir dir;
  ASSERT_TRUE(dir.status().ok());
  EXPECT_TRUE(RemoveAll(dir.Path("none")).ok());
}

TEST(TempDirTest, HonoursTmpdirAndReportsFailure) {
  TempDir base;
  ASSERT_TRUE(base.status().ok());
  const char* old = getenv("TMPDIR");
  // Copied because the setenv below may invalidate the pointer; old then serves only to tell
  // whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TMPDIR", base.Path("").c_str(), 1);  // trailing slash is dropped
  {
    TempDir dir;
    ASSERT_TRUE(dir.status().ok()) << dir.status().text();
    // rfind with position 0 matches at the start only, which makes it a prefix test.
    EXPECT_EQ(dir.path().rfind(base.path() + "/karvelon-test.", 0), 0u) << dir.path();
  }
  // The parent does not exist and mkdtemp does not create it, so the constructor must fail.
  setenv("TMPDIR", base.Path("missing").c_str(), 1);
  {
    TempDir dir;
    EXPECT_EQ(dir.path(), "");
    EXPECT_EQ(dir.status().text(), "mkdtemp " + base.path() +
                                       "/missing/karvelon-test.XXXXXX: no such file or directory");
  }
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace testutil
