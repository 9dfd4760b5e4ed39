// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/tree.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/lib/sys.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

// Removes the directory name inside dirfd with everything in it, as the
// clone's clean-up does with RemoveContents and RemoveDirAt; a name that is
// not a directory (a link among them) is refused with "not a directory".
Status RemoveTreeAt(int dirfd, const std::string& name, const std::string& path) {
  UniqueFd fd;
  if (int err = OpenAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd)) {
    return SysError("remove", path, err == ELOOP ? ENOTDIR : err);
  }
  if (Status s = RemoveContents(fd.get(), path); !s.ok()) return s;
  return RemoveDirAt(dirfd, name, fd.get(), path);
}

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

lib::UniqueFd OpenDir(const std::string& path) {
  lib::UniqueFd fd;
  EXPECT_EQ(lib::Open(path.c_str(), O_RDONLY | O_DIRECTORY, 0, &fd), 0) << path;
  return fd;
}

// A tree of every kind of entry, with links out of it to a directory and a
// file that must survive, and a directory without any rights.
void MakeTree(const TempDir& t) {
  ASSERT_EQ(mkdir(t.Path("keep").c_str(), 0755), 0);
  WriteText(t.Path("keep/file"), "kept\n");
  ASSERT_EQ(mkdir(t.Path("tree").c_str(), 0700), 0);
  WriteText(t.Path("tree/a"), "a\n");
  ASSERT_EQ(mkdir(t.Path("tree/d").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.Path("tree/d/e").c_str(), 0755), 0);
  WriteText(t.Path("tree/d/e/deep"), "deep\n");
  ASSERT_EQ(symlink(t.Path("keep").c_str(), t.Path("tree/d/to-dir").c_str()), 0);
  ASSERT_EQ(symlink(t.Path("keep/file").c_str(), t.Path("tree/to-file").c_str()), 0);
  ASSERT_EQ(mkfifo(t.Path("tree/d/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir(t.Path("tree/closed").c_str(), 0755), 0);
  WriteText(t.Path("tree/closed/inner"), "x\n");
  ASSERT_EQ(chmod(t.Path("tree/closed").c_str(), 0), 0);
}

TEST(RemoveTreeTest, RemovesEverythingAndFollowsNoLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a directory without rights";
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  MakeTree(t);
  UniqueFd top = OpenDir(t.path());
  EXPECT_TRUE(RemoveTreeAt(top.get(), "tree", t.Path("tree")).ok());
  EXPECT_FALSE(Exists(t.Path("tree")));
  EXPECT_EQ(ReadText(t.Path("keep/file")), "kept\n");
}

TEST(RemoveTreeTest, ContentsGoAndTheDirectoryStays) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a directory without rights";
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  MakeTree(t);
  UniqueFd tree = OpenDir(t.Path("tree"));
  EXPECT_TRUE(RemoveContents(tree.get(), t.Path("tree")).ok());
  ASSERT_TRUE(Exists(t.Path("tree")));
  EXPECT_TRUE(std::filesystem::is_empty(t.Path("tree")));
  EXPECT_EQ(ReadText(t.Path("keep/file")), "kept\n");
}

TEST(RemoveTreeTest, RenameAboveTheTreeDoesNotRedirectTheRemoval) {
  // The tree is opened, then its name is taken over by a link to another
  // directory: what is removed is what was opened, and the link's target
  // keeps its files.
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  ASSERT_EQ(mkdir(t.Path("keep").c_str(), 0755), 0);
  WriteText(t.Path("keep/file"), "kept\n");
  ASSERT_EQ(mkdir(t.Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.Path("tree/sub").c_str(), 0755), 0);
  WriteText(t.Path("tree/sub/f"), "f\n");
  UniqueFd tree = OpenDir(t.Path("tree"));
  ASSERT_EQ(rename(t.Path("tree").c_str(), t.Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(t.Path("keep").c_str(), t.Path("tree").c_str()), 0);
  UniqueFd top = OpenDir(t.path());
  EXPECT_TRUE(RemoveContents(tree.get(), t.Path("tree")).ok());
  EXPECT_TRUE(RemoveDirAt(top.get(), "tree", tree.get(), t.Path("tree")).ok());
  EXPECT_EQ(ReadText(t.Path("keep/file")), "kept\n");
  EXPECT_TRUE(Exists(t.Path("tree")));  // the link is not the directory opened
  EXPECT_TRUE(std::filesystem::is_empty(t.Path("moved")));
}

TEST(RemoveTreeTest, DirectoryIsRemovedOnlyUnderItsOwnName) {
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  ASSERT_EQ(mkdir(t.Path("mine").c_str(), 0755), 0);
  UniqueFd mine = OpenDir(t.Path("mine"));
  UniqueFd top = OpenDir(t.path());
  ASSERT_EQ(rename(t.Path("mine").c_str(), t.Path("elsewhere").c_str()), 0);
  ASSERT_EQ(mkdir(t.Path("mine").c_str(), 0755), 0);
  EXPECT_TRUE(RemoveDirAt(top.get(), "mine", mine.get(), t.Path("mine")).ok());
  EXPECT_TRUE(Exists(t.Path("mine")));
  EXPECT_TRUE(Exists(t.Path("elsewhere")));
  // Under its own name it goes; a name that is gone is success.
  UniqueFd again = OpenDir(t.Path("mine"));
  EXPECT_TRUE(RemoveDirAt(top.get(), "mine", again.get(), t.Path("mine")).ok());
  EXPECT_FALSE(Exists(t.Path("mine")));
  EXPECT_TRUE(RemoveDirAt(top.get(), "mine", again.get(), t.Path("mine")).ok());
}

TEST(RemoveTreeTest, WhatIsNotADirectoryIsRefusedAndKept) {
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  ASSERT_EQ(mkdir(t.Path("keep").c_str(), 0755), 0);
  WriteText(t.Path("keep/file"), "kept\n");
  ASSERT_EQ(symlink(t.Path("keep").c_str(), t.Path("link").c_str()), 0);
  WriteText(t.Path("file"), "f\n");
  UniqueFd top = OpenDir(t.path());
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {
      {"link", "remove " + t.Path("link") + ": not a directory"},
      {"file", "remove " + t.Path("file") + ": not a directory"},
      {"missing", "remove " + t.Path("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoveTreeAt(top.get(), c.name, t.Path(c.name)).text(), c.error);
  }
  EXPECT_TRUE(Exists(t.Path("link")));
  EXPECT_EQ(ReadText(t.Path("keep/file")), "kept\n");
  EXPECT_EQ(ReadText(t.Path("file")), "f\n");
  UniqueFd file;
  ASSERT_EQ(lib::Open(t.Path("file").c_str(), O_RDONLY, 0, &file), 0);
  EXPECT_EQ(RemoveContents(file.get(), t.Path("file")).text(),
            "remove " + t.Path("file") + ": not a directory");
}

TEST(RemoveTreeTest, MountInsideTheTreeIsNotEmptied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  if (unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace";
  // Private, so that the mount below stays in this process's namespace.
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  ASSERT_EQ(mkdir(t.Path("tree").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.Path("tree/mnt").c_str(), 0755), 0);
  ASSERT_EQ(mount("tree-test", t.Path("tree/mnt").c_str(), "tmpfs", 0, nullptr), 0);
  WriteText(t.Path("tree/mnt/other"), "other\n");
  UniqueFd top = OpenDir(t.path());
  EXPECT_EQ(RemoveTreeAt(top.get(), "tree", t.Path("tree")).text(),
            "remove " + t.Path("tree/mnt") + ": invalid cross-device link");
  EXPECT_EQ(ReadText(t.Path("tree/mnt/other")), "other\n");
  umount(t.Path("tree/mnt").c_str());
}

// The flush opens what it walks through: a FIFO in the tree must not hold
// it up, links are passed over, and nothing in or out of the tree changes.
TEST(FlushTreeTest, FifosAndLinksInTheTreeAreLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to enter a directory without rights";
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  MakeTree(t);
  UniqueFd tree = OpenDir(t.Path("tree"));
  lib::Status st = FlushTree(tree.get(), "/x/tree");
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(ReadText(t.Path("tree/d/e/deep")), "deep\n");
  EXPECT_TRUE(Exists(t.Path("tree/d/fifo")));
  EXPECT_EQ(ReadText(t.Path("keep/file")), "kept\n");
}

TEST(FlushTreeTest, WhatIsNotADirectoryIsRefused) {
  TempDir t;
  ASSERT_TRUE(t.status().ok());
  WriteText(t.Path("file"), "x\n");
  UniqueFd fd;
  ASSERT_EQ(lib::Open(t.Path("file").c_str(), O_RDONLY, 0, &fd), 0);
  EXPECT_EQ(FlushTree(fd.get(), "/x/file").text(), "sync /x/file: not a directory");
}

}  // namespace
}  // namespace lib
