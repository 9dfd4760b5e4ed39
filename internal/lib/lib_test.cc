#include "internal/lib/lib.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

using testutil::ReadText;
using testutil::TempDir;
using testutil::WriteText;

// Entries of dir other than . and .., sorted, to see that no temporary file
// is left behind.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs f with standard error sent to a file and returns what it wrote.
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

TEST(SysErrorTest, FormsPlatformText) {
  EXPECT_EQ(SysError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(SysError("mkdir", "/home/pi/printer", ENOTDIR).text(),
            "mkdir /home/pi/printer: not a directory");
  EXPECT_EQ(SysError("chown", "/a", ELOOP).text(), "chown /a: too many levels of symbolic links");
  EXPECT_EQ(SysError("write", "/b", ENOSPC).text(), "write /b: no space left on device");
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status().text(), "");
}

TEST(BashTest, ResultOfTheShell) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {"true", ""},
      {"", ""},
      {"exit 3", "exit status 3"},
      {"exit 255", "exit status 255"},
      {"false", "exit status 1"},
      {"kill -KILL $$", "signal: killed"},
      {"kill -TERM $$", "signal: terminated"},
      {"ulimit -c 0; kill -SEGV $$", "signal: segmentation fault"},
      {"set -e\nfalse\nexit 0", "exit status 1"},
      {"exit \\\n 4", "exit status 4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bash(c.command).text(), c.want) << c.command;
  }
}

TEST(BashTest, ReportsCoreDump) {
  TempDir dir;
  // The kernel writes "core" into the working directory only when it may.
  std::string cmd = "cd " + dir.path() + " && ulimit -c unlimited && kill -ABRT $$";
  std::string got = Bash(cmd).text();
  if (got == "signal: aborted") GTEST_SKIP() << "core dumps are disabled on this system";
  EXPECT_EQ(got, "signal: aborted (core dumped)");
}

TEST(BashTest, RunsSeveralLinesAsOneScriptWithQuotesAndTabs) {
  TempDir dir;
  std::string out = dir.path() + "/out";
  std::string script = "a=\"x\\\"y\"; \\\n\tb='$a'; \\\n\techo \"$a|$b|\t|\" > " + out;
  ASSERT_TRUE(Bash(script).ok());
  EXPECT_EQ(ReadText(out), "x\"y|$a|\t|\n");
}

TEST(BashTest, ChildInheritsOnlyTheStandardDescriptors) {
  TempDir dir;
  UniqueFd fd;
  ASSERT_EQ(Open((dir.path() + "/f").c_str(), O_WRONLY | O_CREAT, 0600, &fd), 0);
  std::string cmd = "test ! -e /proc/$$/fd/" + std::to_string(fd.get());
  EXPECT_TRUE(Bash(cmd).ok());
}

TEST(BashTest, ChildSharesWorkingDirectoryAndEnvironment) {
  TempDir dir;
  std::string old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  setenv("INSTALLER_TEST_VALUE", "v 1", 1);
  Status st =
      Bash("test \"$PWD\" = \"" + dir.path() + "\" && test \"$INSTALLER_TEST_VALUE\" = 'v 1'");
  std::filesystem::current_path(old);
  unsetenv("INSTALLER_TEST_VALUE");
  EXPECT_TRUE(st.ok()) << st.text();
}

TEST(BashVTest, LogsTheWholeCommandAsOneEntryEvenWhenItFails) {
  TempDir dir;
  Status st;
  std::string err =
      CaptureStderr(dir.path() + "/err", [&] { st = BashV("false \\\n\t|| exit 7"); });
  EXPECT_EQ(st.text(), "exit status 7");
  // Prefix "YYYY/MM/DD HH:MM:SS " is 20 bytes long.
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err.substr(20), "cmd: false \\\n\t|| exit 7\n");
}

class CopyFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string src_ = dir_.path() + "/src";
  std::string dst_ = dir_.path() + "/dst";
};

TEST_F(CopyFileTest, ReplacesLongerFileAndKeepsOwnerAndMode) {
  WriteText(src_, "short");
  WriteText(dst_, "a much longer old content");
  ASSERT_EQ(chmod(dst_.c_str(), 0604), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(dst_.c_str(), 1000, 1001), 0);
  }
  ASSERT_TRUE(CopyFile(src_, dst_).ok());
  EXPECT_EQ(ReadText(dst_), "short");
  struct stat st;
  ASSERT_EQ(stat(dst_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
  }
  EXPECT_EQ(Entries(dir_.path()), (std::vector<std::string>{"dst", "src"}));
}

TEST_F(CopyFileTest, NewFileGetsDefaultModeLessUmask) {
  WriteText(src_, "");
  mode_t old = umask(027);
  Status st = CopyFile(src_, dst_);
  umask(old);
  ASSERT_TRUE(st.ok()) << st.text();
  struct stat s;
  ASSERT_EQ(stat(dst_.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadText(dst_), "");
}

TEST_F(CopyFileTest, FailuresLeaveTheDestinationAlone) {
  std::string secret = dir_.path() + "/secret";
  WriteText(secret, "secret");
  ASSERT_EQ(mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string want;
  } cases[] = {
      {"missing source", [] {}, "open " + src_ + ": no such file or directory"},
      {"source is a link", [&] { ASSERT_EQ(symlink(secret.c_str(), src_.c_str()), 0); },
       "open " + src_ + ": too many levels of symbolic links"},
      {"source is a FIFO", [&] { ASSERT_EQ(mkfifo(src_.c_str(), 0600), 0); },
       "open " + src_ + ": not a regular file"},
      {"destination is a link",
       [&] {
         WriteText(src_, "new");
         std::filesystem::remove(dst_);
         ASSERT_EQ(symlink(secret.c_str(), dst_.c_str()), 0);
       },
       "open " + dst_ + ": too many levels of symbolic links"},
      {"destination is a FIFO",
       [&] {
         WriteText(src_, "new");
         std::filesystem::remove(dst_);
         ASSERT_EQ(mkfifo(dst_.c_str(), 0600), 0);
       },
       "open " + dst_ + ": not a regular file"},
      {"destination directory missing", [&] { WriteText(src_, "new"); },
       "open " + dir_.path() + "/nodir/dst: no such file or directory"},
  };
  for (Case& c : cases) {
    std::filesystem::remove(src_);
    std::filesystem::remove(dst_);
    WriteText(dst_, "old");
    c.prepare();
    std::string target =
        c.want.find("/nodir/") != std::string::npos ? dir_.path() + "/nodir/dst" : dst_;
    EXPECT_EQ(CopyFile(src_, target).text(), c.want) << c.name;
    EXPECT_EQ(ReadText(secret), "secret") << c.name;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(dst_))) {
      EXPECT_EQ(ReadText(dst_), "old") << c.name;
    }
    for (const std::string& e : Entries(dir_.path())) {
      EXPECT_EQ(e.find(".tmp-"), std::string::npos) << c.name << ": left " << e;
    }
  }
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
  EXPECT_TRUE(ReadFile(dir.Path("link"), &got, Links::kFollow).ok());
  EXPECT_EQ(got, "x");
  EXPECT_EQ(ReadFile(dir.Path("fifolink"), &got, Links::kFollow).text(),
            "open " + dir.Path("fifolink") + ": not a regular file");
}

TEST(WriteFileTest, ReplacesContentKeepingOwnerAndMode) {
  TempDir dir;
  std::string f = dir.path() + "/config.yaml";
  WriteText(f, "old content that is longer\n");
  ASSERT_EQ(chmod(f.c_str(), 0600), 0);
  bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(f.c_str(), 1000, 1000), 0);
  }
  ASSERT_TRUE(WriteFile(f, "new\n").ok());
  EXPECT_EQ(ReadText(f), "new\n");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1000u);
  }
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"config.yaml"});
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

}  // namespace
}  // namespace lib
