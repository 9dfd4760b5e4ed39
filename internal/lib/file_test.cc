// SPDX-License-Identifier: GPL-3.0-or-later
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/file.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "internal/testutil/capture.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

using testutil::Entries;
using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

TEST(RandomNameTest, MakesWhatTheMatcherTakesAndNothingElse) {
  std::string a, b;
  ASSERT_EQ(RandomName(".f.tmp-", &a), 0);
  ASSERT_EQ(RandomName(".f.tmp-", &b), 0);
  EXPECT_EQ(a.size(), 19u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(IsRandomName(a, ".f.tmp-")) << a;
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {".f.tmp-0123456789ab", true},
      {".f.tmp-cdef01234567", true},
      {".f.tmp-0123456789a", false},
      {".f.tmp-0123456789abc", false},
      {".f.tmp-0123456789aB", false},
      {".f.tmp-0123456789ag", false},
      {".g.tmp-0123456789ab", false},
      {"f.tmp-0123456789ab", false},
      {".f.tmp-", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsRandomName(c.name, ".f.tmp-"), c.want) << c.name;
}

// A name that is taken is tried again under a new one, nine names at most;
// any other failure ends the create at once. Every name tried is the prefix
// and fresh random digits.
TEST(CreateExclusiveTest, TriesNewNamesOnlyWhileTheNameIsTaken) {
  struct Case {
    const char* name;
    int taken;  // how many names are taken before one is free
    int fail;   // the error of the first try that is not EEXIST, 0: none
    int want_err;
    int want_tries;
  } cases[] = {
      {"free at once", 0, 0, 0, 1},
      {"free after three taken", 3, 0, 0, 4},
      {"taken at every try", 100, 0, EEXIST, kCreateTries},
      {"another failure", 1, EACCES, EACCES, 2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> tried;
    std::string name;
    int err = CreateExclusive(
        ".x.tmp-", NameDigits::kRandomOrClock,
        [&](const char* n) {
          tried.emplace_back(n);
          if (static_cast<int>(tried.size()) <= c.taken) return EEXIST;
          return c.fail;
        },
        &name);
    EXPECT_EQ(err, c.want_err) << c.name;
    ASSERT_EQ(static_cast<int>(tried.size()), c.want_tries) << c.name;
    EXPECT_EQ(name, tried.back()) << c.name;
    for (const std::string& t : tried) EXPECT_TRUE(IsRandomName(t, ".x.tmp-")) << t;
    std::sort(tried.begin(), tried.end());
    EXPECT_EQ(std::adjacent_find(tried.begin(), tried.end()), tried.end()) << c.name;
  }
}

class InstallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.status().ok());
    ASSERT_EQ(Open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY, 0, &dirfd_), 0);
  }
  Status Install(std::string_view content, mode_t mode = 0644) {
    return InstallFile(dirfd_.get(), "f", path_, content, geteuid(), getegid(), mode);
  }
  ino_t Inode() {
    struct stat st;
    EXPECT_EQ(lstat(path_.c_str(), &st), 0);
    return st.st_ino;
  }
  TempDir dir_;
  UniqueFd dirfd_;
  std::string path_ = dir_.Path("f");
};

TEST_F(InstallFileTest, NewChangedAndUnchangedFiles) {
  mode_t old = umask(077);
  Status st = Install("first\n", 0644);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.text();
  struct stat s;
  ASSERT_EQ(stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadText(path_), "first\n");

  // Changed bytes, also of the same length: a new inode takes the name.
  ino_t first = Inode();
  ASSERT_TRUE(Install("other\n", 0640).ok());
  EXPECT_EQ(ReadText(path_), "other\n");
  EXPECT_NE(Inode(), first);
  ASSERT_TRUE(Install("shorter", 0640).ok());
  EXPECT_EQ(ReadText(path_), "shorter");

  // The same bytes: the file stays, only its mode is set again.
  ino_t same = Inode();
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ASSERT_TRUE(Install("shorter", 0644).ok());
  EXPECT_EQ(Inode(), same);
  ASSERT_EQ(stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"f"});
}

TEST_F(InstallFileTest, GivesTheOwnerBeforeTheNameAppears) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  ASSERT_TRUE(InstallFile(dirfd_.get(), "f", path_, "x", 1000, 1001, 0640).ok());
  struct stat s;
  ASSERT_EQ(stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_uid, 1000u);
  EXPECT_EQ(s.st_gid, 1001u);
  // Unchanged, and owned by someone else meanwhile: given back.
  ASSERT_EQ(chown(path_.c_str(), 1002, 1002), 0);
  ASSERT_TRUE(InstallFile(dirfd_.get(), "f", path_, "x", 0, 0, 0644).ok());
  ASSERT_EQ(stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_uid, 0u);
  EXPECT_EQ(s.st_gid, 0u);
}

// A file that its former owner (or anyone, by its mode) could open for
// writing may still be open so: it is never made root's in place, where
// those bytes could then change under root's name, but replaced by a new
// inode that nobody else ever held. Unchanged bytes keep the inode only when
// the file already has the owner and group and only they could write it.
TEST_F(InstallFileTest, NeverGivesAnInodeOthersCouldWriteToRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  } cases[] = {
      {"other owner", 1000, 1000, 0644},
      {"other owner, root's group", 1000, 0, 0644},  // pi:root
      {"other group", 0, 1000, 0644},
      {"writable by the group", 0, 0, 0664},
      {"writable by everyone", 0, 0, 0646},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(testutil::RemoveAll(path_).ok());
    WriteText(path_, "same\n");
    ASSERT_EQ(chown(path_.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(path_.c_str(), c.mode), 0);
    int held = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    Status st = InstallFile(dirfd_.get(), "f", path_, "same\n", 0, 0, 0644);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.text();
    EXPECT_EQ(write(held, "evil\n", 5), 5);
    close(held);
    EXPECT_EQ(ReadText(path_), "same\n") << c.name;
    struct stat s;
    ASSERT_EQ(stat(path_.c_str(), &s), 0);
    EXPECT_EQ(s.st_uid, 0u) << c.name;
    EXPECT_EQ(s.st_gid, 0u) << c.name;
    EXPECT_EQ(s.st_mode & 07777, 0644u) << c.name;
    EXPECT_EQ(Entries(dir_.path()), std::vector<std::string>{"f"}) << c.name;
  }
  // Root's already and writable by root alone: the inode stays.
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  ino_t kept = Inode();
  ASSERT_TRUE(InstallFile(dirfd_.get(), "f", path_, "same\n", 0, 0, 0644).ok());
  EXPECT_EQ(Inode(), kept);
}

// The file gets a second name after its entry was checked, before it is
// opened: the open waits for a permission (fanotify) that a watcher gives
// only once it has made the link. The open file's own count of links
// refuses it, and nothing is changed through it.
TEST_F(InstallFileTest, LinkMadeBetweenTheCheckAndTheOpenIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hold opens (fanotify)";
  WriteText(path_, "same\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  const std::string second = dir_.Path("second");
  int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fan, 0) << "fanotify_init: " << strerror(errno);
  UniqueFd fan_fd(fan);
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, path_.c_str()), 0)
      << strerror(errno);
  std::atomic<bool> done{false};
  int opens = 0;
  // Every open is let through; the first only after the link is made. The
  // watcher stops once the installing call has returned.
  std::thread watcher([&] {
    while (!done) {
      struct pollfd p = {fan, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      struct fanotify_event_metadata ev;
      if (read(fan, &ev, sizeof ev) != static_cast<ssize_t>(sizeof ev)) continue;
      if (ev.vers != FANOTIFY_METADATA_VERSION) continue;
      if (opens++ == 0) {
        EXPECT_EQ(link(path_.c_str(), second.c_str()), 0) << strerror(errno);
      }
      struct fanotify_response allow = {ev.fd, FAN_ALLOW};
      EXPECT_EQ(write(fan, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
      if (ev.fd >= 0) close(ev.fd);
    }
  });
  Status st = Install("same\n", 0644);
  done = true;
  watcher.join();
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(st.text(), "open " + path_ + ": too many links");
  struct stat s;
  ASSERT_EQ(stat(path_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
  EXPECT_EQ(s.st_nlink, 2u);
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"f", "second"}));
}

TEST_F(InstallFileTest, RefusesWhatIsNotItsOwnPlainFile) {
  std::string secret = dir_.Path("secret");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"link", [&] { ASSERT_EQ(symlink(secret.c_str(), path_.c_str()), 0); },
       "open " + path_ + ": too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); },
       "open " + path_ + ": not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); },
       "open " + path_ + ": is a directory"},
      {"hard link", [&] { ASSERT_EQ(link(secret.c_str(), path_.c_str()), 0); },
       "open " + path_ + ": too many links"},
  };
  for (Case& c : cases) {
    ASSERT_TRUE(testutil::RemoveAll(path_).ok());
    WriteText(secret, "secret");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    c.plant();
    EXPECT_EQ(Install("secret").text(), c.want) << c.name;
    EXPECT_EQ(Install("new").text(), c.want) << c.name;
    EXPECT_EQ(ReadText(secret), "secret") << c.name;
    struct stat s;
    ASSERT_EQ(stat(secret.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"f", "secret"})) << c.name;
  }
  std::string nul("f\0x", 3);
  EXPECT_EQ(InstallFile(dirfd_.get(), nul, dir_.path() + "/" + nul, "x", 0, 0, 0644).text(),
            "open " + dir_.path() + "/" + nul + ": invalid argument");
}

// What a run killed before its rename leaves is removed by the next one,
// and nothing else that looks alike.
TEST_F(InstallFileTest, RemovesOnlyItsOwnStaleTemporaryFiles) {
  WriteText(dir_.Path(".f.tmp-0123456789ab"), "stale");
  WriteText(dir_.Path(".f.tmp-0123456789"), "short");
  WriteText(dir_.Path(".f.tmp-0123456789abcd"), "long");
  WriteText(dir_.Path(".f.tmp-0123456789AB"), "capitals");
  WriteText(dir_.Path(".g.tmp-0123456789ab"), "another file's");
  ASSERT_EQ(mkdir(dir_.Path(".f.tmp-aaaaaaaaaaaa").c_str(), 0700), 0);
  ASSERT_EQ(symlink("f", dir_.Path(".f.tmp-bbbbbbbbbbbb").c_str()), 0);
  ASSERT_TRUE(Install("x").ok());
  EXPECT_EQ(Entries(dir_.path()),
            (std::vector<std::string>{".f.tmp-0123456789", ".f.tmp-0123456789AB",
                                      ".f.tmp-0123456789abcd", ".f.tmp-aaaaaaaaaaaa",
                                      ".f.tmp-bbbbbbbbbbbb", ".g.tmp-0123456789ab", "f"}));
}

TEST_F(InstallFileTest, KeepsStaleFilesOfOtherUsers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  WriteText(dir_.Path(".f.tmp-0123456789ab"), "pi's");
  ASSERT_EQ(chown(dir_.Path(".f.tmp-0123456789ab").c_str(), 1000, 1000), 0);
  ASSERT_TRUE(Install("x").ok());
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{".f.tmp-0123456789ab", "f"}));
}

TEST(ReadFileTest, ContentAndErrors) {
  TempDir dir;
  std::string f = dir.path() + "/f";
  std::string content("a\r\nb\0c", 6);
  WriteText(f, content);
  WriteText(dir.path() + "/empty", "");
  ASSERT_EQ(symlink(f.c_str(), (dir.path() + "/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string want_text;
    std::string want_error;
  } cases[] = {
      {"f", content, ""},
      {"empty", "", ""},
      {"missing", "", "open " + dir.path() + "/missing: no such file or directory"},
      {"link", "", "open " + dir.path() + "/link: too many levels of symbolic links"},
      {"fifo", "", "open " + dir.path() + "/fifo: not a regular file"},
      {"", "", "read " + dir.path() + "/: is a directory"},
  };
  for (const Case& c : cases) {
    std::string got = "junk";
    Status st = ReadFile(dir.path() + "/" + c.name, &got);
    EXPECT_EQ(st.text(), c.want_error) << c.name;
    EXPECT_EQ(got, c.want_text) << c.name;
  }
}

TEST(ReadFileTest, FollowsLinksOnlyWhenAsked) {
  TempDir dir;
  WriteText(dir.Path("f"), "x");
  ASSERT_EQ(symlink(dir.Path("f").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.Path("fifo").c_str(), dir.Path("fifolink").c_str()), 0);
  std::string got;
  EXPECT_TRUE(ReadFile(dir.Path("link"), &got, EntryFlags::kFollowLinks).ok());
  EXPECT_EQ(got, "x");
  EXPECT_EQ(ReadFile(dir.Path("fifolink"), &got, EntryFlags::kFollowLinks).text(),
            "open " + dir.Path("fifolink") + ": not a regular file");
}

TEST(WriteFileTest, ReplacesContentKeepingMode) {
  TempDir dir;
  std::string f = dir.path() + "/config.yaml";
  WriteText(f, "old content that is longer\n");
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  WriteText(dir.Path(".config.yaml.tmp-00000000000f"), "left by a killed run");
  ASSERT_TRUE(WriteFile(f, "new\n").ok());
  EXPECT_EQ(ReadText(f), "new\n");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(WriteFileTest, KeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  TempDir dir;
  std::string f = dir.path() + "/config.yaml";
  WriteText(f, "old\n");
  ASSERT_EQ(chown(f.c_str(), 1000, 1001), 0);
  ASSERT_TRUE(WriteFile(f, "new\n").ok());
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
}

TEST(WriteFileTest, NewFileGets0644LessUmask) {
  TempDir dir;
  std::string f = dir.path() + "/new";
  mode_t old = umask(022);
  Status st = WriteFile(f, "x");
  umask(old);
  ASSERT_TRUE(st.ok()) << st.text();
  struct stat s;
  ASSERT_EQ(stat(f.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
}

TEST(WriteFileTest, RefusesLinksAndNonFiles) {
  TempDir dir;
  std::string target = dir.path() + "/target";
  WriteText(target, "keep");
  std::string link = dir.path() + "/link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(WriteFile(link, "x").text(), "open " + link + ": too many levels of symbolic links");
  EXPECT_EQ(ReadText(target), "keep");
  std::string sub = dir.path() + "/sub";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  EXPECT_EQ(WriteFile(sub, "x").text(), "open " + sub + ": is a directory");
  EXPECT_EQ(WriteFile(dir.path() + "/no/f", "x").text(),
            "open " + dir.path() + "/no/f: no such file or directory");
  std::string nul = dir.path() + std::string("/target\0x", 9);
  EXPECT_EQ(WriteFile(nul, "x").text(), "open " + nul + ": invalid argument");
  EXPECT_EQ(ReadText(target), "keep");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"link", "sub", "target"}));
}

TEST(MkdirAllTest, CreatesParentsAndRefusesFiles) {
  TempDir dir;
  std::string deep = dir.path() + "/a/b/c";
  mode_t old = umask(022);
  Status st = MkdirAll(deep, 0775);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.text();
  struct stat s;
  ASSERT_EQ(stat((dir.path() + "/a").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0755u);
  EXPECT_TRUE(MkdirAll(deep, 0700).ok());
  WriteText(dir.path() + "/file", "");
  EXPECT_EQ(MkdirAll(dir.path() + "/file", 0755).text(),
            "mkdir " + dir.path() + "/file: not a directory");
  EXPECT_EQ(MkdirAll(dir.path() + "/file/x", 0755).text(),
            "mkdir " + dir.path() + "/file: not a directory");
}

TEST(ReadFileTest, RefusesLongFilesBeforeTakingMemory) {
  TempDir dir;
  WriteText(dir.Path("ten"), "0123456789");
  std::string got;
  EXPECT_TRUE(ReadFile(dir.Path("ten"), &got, EntryFlags::kNone, 10).ok());
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(ReadFile(dir.Path("ten"), &got, EntryFlags::kNone, 9).text(),
            "read " + dir.Path("ten") + ": file too large");
  EXPECT_EQ(got, "");
  // A sparse file of 1 TiB: refused at once, whatever memory there is.
  UniqueFd fd;
  ASSERT_EQ(Open(dir.Path("huge").c_str(), O_WRONLY | O_CREAT, 0600, &fd), 0);
  if (ftruncate(fd.get(), off_t{1} << 40) != 0) GTEST_SKIP() << "no sparse files here";
  EXPECT_EQ(ReadFile(dir.Path("huge"), &got).text(),
            "read " + dir.Path("huge") + ": file too large");
  EXPECT_EQ(got.capacity() < 4096, true);
}

TEST(ReadFileTest, PathWithNulIsRefused) {
  TempDir dir;
  WriteText(dir.Path("f"), "x");
  std::string path = dir.Path("f") + std::string("\0/more", 6);
  std::string got = "junk";
  EXPECT_EQ(ReadFile(path, &got).text(), "open " + path + ": invalid argument");
  EXPECT_EQ(got, "");
}

TEST(OpenEntryTest, DirectoriesAreNeverOpenedAsAnythingElse) {
  TempDir dir;
  UniqueFd dirfd;
  ASSERT_EQ(Open(dir.path().c_str(), O_RDONLY | O_DIRECTORY, 0, &dirfd), 0);
  WriteText(dir.Path("file"), "x");
  ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Path("d").c_str(), dir.Path("dlink").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("file").c_str(), dir.Path("flink").c_str()), 0);
  // Nobody writes to the FIFO: opening it for reading without O_NONBLOCK
  // would wait for ever.
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(link(dir.Path("file").c_str(), dir.Path("hard").c_str()), 0);
  struct Case {
    const char* name;
    EntryFlags flags;
    const char* want;
  } cases[] = {
      {"d", EntryFlags::kDirectory, ""},
      {"fifo", EntryFlags::kDirectory, "not a directory"},
      {"file", EntryFlags::kDirectory, "not a directory"},
      {"dlink", EntryFlags::kDirectory, "too many levels of symbolic links"},
      {"flink", EntryFlags::kDirectory, "too many levels of symbolic links"},
      {"missing", EntryFlags::kDirectory, "no such file or directory"},
      {"fifo", EntryFlags::kNone, "not a regular file"},
      {"d", EntryFlags::kNone, "is a directory"},
      {"flink", EntryFlags::kNone, "too many levels of symbolic links"},
      {"hard", EntryFlags::kNone, "too many links"},
  };
  for (const Case& c : cases) {
    UniqueFd fd;
    std::string want = *c.want ? "chown " + dir.Path(c.name) + ": " + c.want : "";
    EXPECT_EQ(OpenEntry(dirfd.get(), c.name, dir.Path(c.name), c.flags, &fd).text(), want)
        << c.name;
  }
  UniqueFd fd;
  EXPECT_TRUE(OpenEntry(dirfd.get(), "dlink", dir.Path("dlink"),
                        EntryFlags::kFollowLinks | EntryFlags::kDirectory, &fd)
                  .ok());
}

TEST(OpenEntryTest, ChangesNothingThroughLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir;
  std::string target = dir.Path("target");
  WriteText(target, "secret");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Path("d").c_str(), dir.Path("dlink").c_str()), 0);
  for (auto [name, flags] :
       {std::pair{"link", EntryFlags::kNone}, std::pair{"dlink", EntryFlags::kDirectory}}) {
    std::string path = dir.Path(name);
    EXPECT_EQ(SetOwnerAndMode(AT_FDCWD, path.c_str(), path, 1000, 1000, 0777, flags).text(),
              "chown " + path + ": too many levels of symbolic links");
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Followed on request.
  ASSERT_TRUE(SetOwnerAndMode(AT_FDCWD, dir.Path("dlink").c_str(), dir.Path("dlink"), 1000, 1001,
                              0751, EntryFlags::kFollowLinks | EntryFlags::kDirectory)
                  .ok());
  ASSERT_EQ(stat(dir.Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A device is refused as a directory without being opened.
  if (mknod(dir.Path("dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return;
  EXPECT_EQ(SetOwnerAndMode(AT_FDCWD, dir.Path("dev").c_str(), dir.Path("dev"), 1000, 1000, 0666,
                            EntryFlags::kDirectory)
                .text(),
            "chown " + dir.Path("dev") + ": not a directory");
}

TEST(MkdirAllTest, GivesTheDirectoryOpen) {
  TempDir dir;
  UniqueFd fd;
  ASSERT_TRUE(MkdirAll(dir.Path("x/y"), 0755, &fd).ok());
  struct stat a, b;
  ASSERT_EQ(fstat(fd.get(), &a), 0);
  ASSERT_EQ(stat(dir.Path("x/y").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  std::string nul = dir.Path("x") + std::string("\0y", 2);
  EXPECT_EQ(MkdirAll(nul, 0755).text(), "mkdir " + nul + ": invalid argument");
}

// A path no call could take is refused by its own text before it is used.
TEST(CheckPathTest, RefusesNulBytesAndPathsTooLongToOpen) {
  const std::string longest = "/" + std::string(PATH_MAX - 2, 'a');
  EXPECT_TRUE(CheckPath("open", longest).ok());
  EXPECT_EQ(CheckPath("open", longest + "b").text(), "open " + longest + "b: file name too long");
  EXPECT_EQ(CheckPath("open", std::string("/a\0b", 4)).text(),
            std::string("open /a\0b: invalid argument", 27));
  EXPECT_TRUE(CheckPath("open", "/home/pi/printer.cfg").ok());
}

// A link at the name is refused, never followed to flush what it points at.
TEST(FlushFileTest, FlushesFilesAndRefusesLinks) {
  TempDir dir;
  WriteText(dir.Path("f"), "x");
  ASSERT_EQ(symlink(dir.Path("f").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  EXPECT_TRUE(FlushFile(dir.Path("f")).ok());
  EXPECT_EQ(FlushFile(dir.Path("link")).text(),
            "open " + dir.Path("link") + ": too many levels of symbolic links");
  EXPECT_EQ(FlushFile(dir.Path("fifo")).text(),
            "open " + dir.Path("fifo") + ": not a regular file");
}

// The entry found trusted (root's, its content already) is the one opened:
// another user's plain file swapped in between the check and the open, a
// regular file with one link like it, is refused, never read and given to
// root in place (which would let its maker, who may hold it open, write to
// a file of root's). The swap is a race of its own, run a bounded number of
// times; without the comparison of device and inode some of them succeed.
TEST_F(InstallFileTest, AFileSwappedInAfterTheCheckIsNeverTakenOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's file";
  const std::string other = dir_.Path("other");
  int taken = 0, runs = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (; runs < 10000 && std::chrono::steady_clock::now() < until; ++runs) {
    (void)unlink(path_.c_str());
    (void)unlink(other.c_str());
    WriteText(path_, "same\n");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    WriteText(other, "same\n");
    ASSERT_EQ(chown(other.c_str(), 1000, 1000), 0);
    ASSERT_EQ(chmod(other.c_str(), 0666), 0);
    UniqueFd mine;
    ASSERT_EQ(Open(other.c_str(), O_RDONLY, 0, &mine), 0);
    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!done) {
        (void)renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
        ++swaps;
      }
    });
    // The race is between the check and the open, not the thread's start.
    while (swaps < 2) std::this_thread::yield();
    (void)Install("same\n", 0644);
    done = true;
    swapper.join();
    struct stat st;
    ASSERT_EQ(fstat(mine.get(), &st), 0);
    if (st.st_uid != 1000 || (st.st_mode & 07777) != 0666) ++taken;
  }
  EXPECT_EQ(taken, 0) << "of " << runs << " runs";
  // All 10,000 runs take under 2 s natively; under emulation, on a loaded
  // machine, the 10 s bound may end it after a few hundred.
  EXPECT_GT(runs, 100);
}

}  // namespace
}  // namespace lib
