// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/lib.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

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

// Every policy for a child whose user could take it over, as the settings
// backup sets them.
RunOptions Isolated() {
  RunOptions o;
  o.null_stdin = true;
  o.new_session = true;
  o.close_others = true;
  o.root_dir = true;
  o.env_keep = {"PATH=", "LANG=", "LC_"};
  o.relay_output = true;
  return o;
}

// A child that another user could take over gets no terminal of ours: no
// standard input, no controlling terminal, none of the descriptors that the
// installer itself inherited open (as one started with 9>file would have),
// not our working directory (which its user could enter through /proc
// whatever the directories above it allow) but /, of our environment only
// what finds and speaks for a program (the rest its user could read in
// /proc), and what it writes reaches our standard error escaped.
TEST(BashTest, IsolatedChildSpeaksOnlyThroughTheRelay) {
  TempDir dir;
  RunOptions options = Isolated();
  Status st;
  // Descriptor 9, without close-on-exec, as a caller's 9>file leaves it.
  int opened = open(dir.Path("inherited").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(dup2(opened, 9), 9);
  close(opened);
  const char* path = getenv("PATH");
  std::string saved_path = path != nullptr ? path : "";
  setenv("INSTALLER_TEST_SECRET", "s", 1);
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("LC_INSTALLER_TEST", "kept", 1);
  std::string err = CaptureStderr(dir.Path("err"), [&] {
    st = Bash(
        "test \"$(readlink /proc/$$/fd/0)\" = /dev/null || exit 10\n"
        "test \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ || exit 11\n"
        "test ! -e /proc/$$/fd/9 || exit 12\n"
        "test \"$(readlink /proc/$$/cwd)\" = / || exit 13\n"
        "test -z \"${INSTALLER_TEST_SECRET+set}\" || exit 14\n"
        "test \"$PATH\" = /usr/bin:/bin || exit 15\n"
        "test \"$LC_INSTALLER_TEST\" = kept || exit 16\n"
        "printf 'cp: a\\033]0;x\\007b\\n'; echo 'to stderr' >&2; exit 3",
        options);
  });
  EXPECT_EQ(st.text(), "exit status 3");
  // Its user could take it over: no line it says may pass for a log entry.
  EXPECT_EQ(err, "cp: a\\x1b]0;x\\x07b\\x0ato stderr\n");
  // The installer's own children keep what it was given.
  EXPECT_TRUE(Bash("test -e /proc/$$/fd/9 && test \"$INSTALLER_TEST_SECRET\" = s").ok());
  close(9);
  unsetenv("INSTALLER_TEST_SECRET");
  unsetenv("LC_INSTALLER_TEST");
  setenv("PATH", saved_path.c_str(), 1);
  // A child that says too much is cut off, and never left blocked.
  err = CaptureStderr(dir.Path("err"),
                      [&] { st = Bash("head -c 1000000 /dev/zero | tr '\\0' x", options); });
  EXPECT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(err, std::string(kMaxRelayed, 'x'));
}

// An isolated child's user can stop it, or keep its output open, for ever:
// with a time limit the wait ends all the same, the child killed, and what
// it said until then relayed. The limit leaves a shell on a busy machine
// time enough to start and say its line.
TEST(BashTest, IsolatedChildWithATimeLimitNeverHoldsTheWait) {
  TempDir dir;
  RunOptions options = Isolated();
  options.time_limit_ms = 1000;
  struct Case {
    const char* name;
    const char* script;
    const char* want;
  } cases[] = {
      {"stopped", "echo said; kill -STOP $$", "signal: killed"},
      {"output closed", "echo said; exec >&- 2>&-; sleep 30", "signal: killed"},
      {"output held by another", "echo said; sleep 30 & exit 0", ""},
  };
  for (const Case& c : cases) {
    Status st;
    auto start = std::chrono::steady_clock::now();
    std::string err = CaptureStderr(dir.Path("err"), [&] { st = Bash(c.script, options); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.text(), c.want) << c.name;
    EXPECT_EQ(err, "said\n") << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
  // Started by a process that became another user for good, the child is
  // that user's wholly, and still killed.
  if (geteuid() != 0) return;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (BecomeForGood(1000, 1000, {}, 0) != 0) _exit(2);
    Status st = Bash("test \"$(id -ru)\" = 1000 && kill -STOP $$", options);
    _exit(st.text() == "signal: killed" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The VmFlags of the mapping that holds p, from /proc/self/smaps ("" when
// none holds it).
std::string VmFlagsAt(const void* p) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  std::istringstream smaps(ReadText("/proc/self/smaps"));
  bool in = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 &&
        line.find(':') > line.find(' ')) {
      in = from <= at && at < to;
    } else if (in && line.starts_with("VmFlags:")) {
      return line.substr(8) + " ";
    }
  }
  return "";
}

// The kernel marks exactly the 2 MiB pages that lie wholly in the range
// (smaps shows "hg" for them), and nothing around them: a range holding no
// whole page marks nothing. Not a byte of the memory changes, whatever part
// of a page the range starts and ends in.
TEST(AdviseHugePagesTest, MarksTheWholePagesInsideAndKeepsTheContent) {
  constexpr size_t kHuge = size_t{2} << 20;
  struct stat thp;
  if (stat("/sys/kernel/mm/transparent_hugepage", &thp) != 0) {
    GTEST_SKIP() << "the kernel has no transparent huge pages "
                    "(no /sys/kernel/mm/transparent_hugepage)";
  }
  // Each case advises a range of a fresh 12 MiB mapping, given by its start
  // from a 2 MiB boundary A (which has at least 2 MiB of the mapping before
  // it and 8 MiB after it) and its length; marked and unmarked are offsets
  // from A whose mapping must and must not be marked.
  struct Case {
    const char* name;
    ptrdiff_t start;
    size_t len;
    std::vector<ptrdiff_t> marked, unmarked;
  } cases[] = {
      {"nothing", 0, 0, {}, {0}},
      {"one small page", 1, 4096, {}, {0}},
      {"a byte short of a page", 0, kHuge - 1, {}, {0, ptrdiff_t(kHuge) - 1}},
      {"a page's length across a boundary", 1, kHuge, {}, {0, ptrdiff_t(kHuge)}},
      {"one page, ends in the pages around it",
       -100,
       kHuge + 200,
       {0, ptrdiff_t(kHuge) - 1},
       {-1, ptrdiff_t(kHuge)}},
      {"two pages, from one boundary to the next but one",
       0,
       2 * kHuge,
       {0, ptrdiff_t(2 * kHuge) - 1},
       {-1, ptrdiff_t(2 * kHuge)}},
      {"two pages, ragged ends",
       -12345,
       2 * kHuge + 23456,
       {0, ptrdiff_t(kHuge), ptrdiff_t(2 * kHuge) - 1},
       {-1, -ptrdiff_t(kHuge), ptrdiff_t(2 * kHuge), ptrdiff_t(3 * kHuge)}},
  };
  for (const Case& c : cases) {
    constexpr size_t kSize = 6 * kHuge;
    void* map = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED) << c.name;
    unsigned char* base = static_cast<unsigned char*>(map);
    unsigned char* a = reinterpret_cast<unsigned char*>(
        ((reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~uintptr_t{kHuge - 1}) + kHuge);
    for (size_t i = 0; i < kSize; ++i) base[i] = static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(AdviseHugePages(a + c.start, c.len), 0) << c.name;
    for (ptrdiff_t at : c.marked) {
      EXPECT_NE(VmFlagsAt(a + at).find(" hg "), std::string::npos) << c.name << " at " << at;
    }
    for (ptrdiff_t at : c.unmarked) {
      std::string flags = VmFlagsAt(a + at);
      EXPECT_NE(flags, "") << c.name << " at " << at;
      EXPECT_EQ(flags.find(" hg "), std::string::npos) << c.name << " at " << at << ":" << flags;
    }
    size_t changed = 0;
    for (size_t i = 0; i < kSize; ++i) changed += base[i] != static_cast<unsigned char>(i * 7 + 3);
    EXPECT_EQ(changed, 0u) << c.name;
    munmap(map, kSize);
  }
}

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

// The environment policies each on their own: allow-list, drop list, added
// entries, and their order.
TEST(ChildEnvironmentTest, KeepThenDropThenAdd) {
  const char* const inherited[] = {"PATH=/bin",  "HOME=/root", "LANG=C", "LC_ALL=C.UTF-8",
                                   "GIT_DIR=/x", "LCX=1",      nullptr};
  struct Case {
    const char* name;
    std::optional<std::vector<std::string>> keep;
    std::vector<std::string> drop, add;
    std::vector<std::string> want;
  } cases[] = {
      {"all inherited",
       std::nullopt,
       {},
       {},
       {"PATH=/bin", "HOME=/root", "LANG=C", "LC_ALL=C.UTF-8", "GIT_DIR=/x", "LCX=1"}},
      {"allow-list",
       std::vector<std::string>{"PATH=", "LANG=", "LC_"},
       {},
       {},
       {"PATH=/bin", "LANG=C", "LC_ALL=C.UTF-8"}},
      {"empty allow-list", std::vector<std::string>{}, {}, {"A=1"}, {"A=1"}},
      {"drop list",
       std::nullopt,
       {"GIT_", "HOME="},
       {"HOME=/h"},
       {"PATH=/bin", "LANG=C", "LC_ALL=C.UTF-8", "LCX=1", "HOME=/h"}},
      {"allow-list and drop list",
       std::vector<std::string>{"PATH=", "LC_"},
       {"LC_ALL="},
       {},
       {"PATH=/bin"}},
  };
  for (const Case& c : cases) {
    RunOptions o;
    o.env_keep = c.keep;
    o.env_drop = c.drop;
    o.env_add = c.add;
    EXPECT_EQ(ChildEnvironment(inherited, o), c.want) << c.name;
  }
}

// The working directory given by descriptor holds even when the directory
// was renamed after it was opened and a link to elsewhere took its name;
// the environment loses exactly the dropped entries and gains the added
// ones; the umask is the child's alone.
TEST(BashTest, RunOptionsSetDirectoryEnvironmentAndUmask) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("work").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir.Path("decoy").c_str(), 0755), 0);
  UniqueFd work;
  ASSERT_EQ(Open(dir.Path("work").c_str(), O_RDONLY | O_DIRECTORY, 0, &work), 0);
  ASSERT_EQ(rename(dir.Path("work").c_str(), dir.Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir.Path("decoy").c_str(), dir.Path("work").c_str()), 0);
  setenv("INSTALLER_TEST_DROP_A", "a", 1);
  setenv("INSTALLER_TEST_DROPPED", "b", 1);
  setenv("INSTALLER_TEST_KEEP", "c", 1);
  RunOptions o;
  o.dir_fd = work.get();
  o.env_drop = {"INSTALLER_TEST_DROP", "INSTALLER_TEST_KEEP=x"};
  o.env_add = {"INSTALLER_TEST_ADDED=d e"};
  o.umask = 027;
  mode_t before = umask(022);
  Status st =
      Bash("touch here && env | grep '^INSTALLER_TEST_' | LC_ALL=C sort > env && umask > mask", o);
  mode_t after = umask(before);
  unsetenv("INSTALLER_TEST_DROP_A");
  unsetenv("INSTALLER_TEST_DROPPED");
  unsetenv("INSTALLER_TEST_KEEP");
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(after, 022);
  EXPECT_EQ(ReadText(dir.Path("moved/env")), "INSTALLER_TEST_ADDED=d e\nINSTALLER_TEST_KEEP=c\n");
  EXPECT_EQ(ReadText(dir.Path("moved/mask")), "0027\n");
  struct stat here;
  ASSERT_EQ(stat(dir.Path("moved/here").c_str(), &here), 0);
  EXPECT_EQ(here.st_mode & 0777, 0640u);
  EXPECT_TRUE(Entries(dir.Path("decoy")).empty());
}

TEST(BashVTest, LogsTheWholeCommandAsOneEntryEvenWhenItFails) {
  TempDir dir;
  Status st;
  std::string err = CaptureStderr(dir.path() + "/err",
                                  [&] { st = BashV("false \\\n\t|| exit 7", RunOptions()); });
  EXPECT_EQ(st.text(), "exit status 7");
  // Prefix "YYYY/MM/DD HH:MM:SS " is 20 bytes long.
  ASSERT_GE(err.size(), 20u);
  EXPECT_EQ(err.substr(20), "cmd: false \\\n\t|| exit 7\n");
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
  EXPECT_TRUE(ReadFile(dir.Path("link"), &got, Links::kFollow).ok());
  EXPECT_EQ(got, "x");
  EXPECT_EQ(ReadFile(dir.Path("fifolink"), &got, Links::kFollow).text(),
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
  EXPECT_TRUE(ReadFile(dir.Path("ten"), &got, Links::kRefuse, 10).ok());
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(ReadFile(dir.Path("ten"), &got, Links::kRefuse, 9).text(),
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

// ReadFull fills its buffer unless the file ends first, and reads on
// from where the last one stopped.
TEST(ReadFullTest, ReadsToTheLengthOrTheEnd) {
  TempDir dir;
  WriteText(dir.Path("f"), "0123456789");
  UniqueFd fd;
  ASSERT_TRUE(OpenForReading(dir.Path("f"), &fd).ok());
  char buf[8];
  size_t got = 99;
  ASSERT_EQ(ReadFull(fd.get(), buf, 4, &got), 0);
  EXPECT_EQ(std::string(buf, got), "0123");
  ASSERT_EQ(ReadFull(fd.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(std::string(buf, got), "456789");
  ASSERT_EQ(ReadFull(fd.get(), buf, sizeof buf, &got), 0);
  EXPECT_EQ(got, 0u);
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
    bool directory;
    const char* want;
  } cases[] = {
      {"d", true, ""},
      {"fifo", true, "not a directory"},
      {"file", true, "not a directory"},
      {"dlink", true, "too many levels of symbolic links"},
      {"flink", true, "too many levels of symbolic links"},
      {"missing", true, "no such file or directory"},
      {"fifo", false, "not a regular file"},
      {"d", false, "is a directory"},
      {"flink", false, "too many levels of symbolic links"},
      {"hard", false, "too many links"},
  };
  for (const Case& c : cases) {
    UniqueFd fd;
    std::string want = *c.want ? "chown " + dir.Path(c.name) + ": " + c.want : "";
    EXPECT_EQ(OpenEntry(dirfd.get(), c.name, dir.Path(c.name), false, c.directory, &fd).text(),
              want)
        << c.name;
  }
  UniqueFd fd;
  EXPECT_TRUE(OpenEntry(dirfd.get(), "dlink", dir.Path("dlink"), true, true, &fd).ok());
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
  for (auto [name, directory] : {std::pair{"link", false}, std::pair{"dlink", true}}) {
    std::string path = dir.Path(name);
    EXPECT_EQ(
        SetOwnerAndMode(AT_FDCWD, path.c_str(), path, 1000, 1000, 0777, false, directory).text(),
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
                              0751, true, true)
                  .ok());
  ASSERT_EQ(stat(dir.Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);

  // A device is refused as a directory without being opened.
  if (mknod(dir.Path("dev").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return;
  EXPECT_EQ(SetOwnerAndMode(AT_FDCWD, dir.Path("dev").c_str(), dir.Path("dev"), 1000, 1000, 0666,
                            false, true)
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

// A child process holds the lock until the parent says that it waits.
TEST(LockFileTest, SecondHolderWaitsAndSaysSoOnce) {
  TempDir dir;
  std::string path = dir.Path("lock");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    UniqueFd held;
    if (!LockFile(path, &held, [] {}).ok()) _exit(2);
    char c = 0;
    if (write(ready[1], &c, 1) != 1 || read(release[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  int waits = 0;
  UniqueFd mine;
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
  EXPECT_EQ(LockFile(dir.path(), &again, [] {}).text(), "open " + dir.path() + ": is a directory");
}

// Root's supplementary groups (group 0 among them) must not stay, nor any
// of root's ids in any slot: with a saved id of root's the process could
// become root again.
TEST(BecomeForGoodTest, LeavesNothingOfRootsAndNoWayBack) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  WriteText(dir.Path("group0"), "g");
  ASSERT_EQ(chmod(dir.Path("group0").c_str(), 0640), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    gid_t zero = 0;
    if (setgroups(1, &zero) != 0) _exit(10);
    if (BecomeForGood(1000, 1000, {}, uint64_t{256} << 20) != 0) _exit(11);
    uid_t r, e, s;
    gid_t rg, eg, sg;
    if (getresuid(&r, &e, &s) != 0 || r != 1000 || e != 1000 || s != 1000) _exit(12);
    if (getresgid(&rg, &eg, &sg) != 0 || rg != 1000 || eg != 1000 || sg != 1000) _exit(13);
    if (getgroups(0, nullptr) != 0) _exit(14);
    if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) _exit(15);
    if (prctl(PR_GET_DUMPABLE) != 0) _exit(16);
    struct rlimit core, as;
    if (getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_cur != 0 || core.rlim_max != 0) _exit(17);
    if (getrlimit(RLIMIT_AS, &as) != 0) _exit(18);
    if (!kAddressSanitizer && (as.rlim_cur != uint64_t{256} << 20 || as.rlim_max != as.rlim_cur)) {
      _exit(18);
    }
    if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) _exit(19);
    std::string got;
    if (ReadFile(dir.Path("group0"), &got).ok()) _exit(20);
    // Called through a volatile pointer, which the compiler cannot elide.
    void* (*volatile allocate)(size_t) = std::malloc;
    if (!kAddressSanitizer && allocate(size_t{512} << 20) != nullptr) _exit(21);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The child is the user for good and answers through its pipe; the
// installer's process keeps its ids, so the user cannot signal it; whatever
// becomes of the child (killed, stopped, out of memory, saying too much)
// ends in one error text and a bounded wait.
TEST(UserChildTest, ChildIsTheUserAndItsEndCostsTheCallerNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  // A descriptor of the caller's, which the child must not have; above the
  // child's request socket and answer pipe, however the test was started.
  UniqueFd opened;
  ASSERT_EQ(Open(dir.path().c_str(), O_RDONLY | O_DIRECTORY, 0, &opened), 0);
  UniqueFd held(fcntl(opened.get(), F_DUPFD_CLOEXEC, 10));
  ASSERT_GE(held.get(), 10);
  const std::string held_fd = std::to_string(held.get());
  struct Case {
    const char* name;
    std::function<void(std::string*)> work;
    uint64_t address_space;
    size_t max_answer;
    const char* want_error;
    const char* want_answer;
    const char* want_said;
  } cases[] = {
      {"ids, groups, descriptors and the caller out of reach",
       [&](std::string* out) {
         uid_t r, e, s;
         gid_t rg, eg, sg;
         (void)getresuid(&r, &e, &s);
         (void)getresgid(&rg, &eg, &sg);
         out->append(std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s) + " ");
         out->append(std::to_string(rg) + " " + std::to_string(eg) + " " + std::to_string(sg));
         // The user's own groups as the system lists them, none of root's.
         std::vector<gid_t> have, want;
         bool same = Groups(&have) == 0 && GroupsOf(1000, 1000, &want) == 0;
         std::sort(have.begin(), have.end());
         std::sort(want.begin(), want.end());
         same = same && have == want && std::find(have.begin(), have.end(), 0) == have.end();
         out->append(same ? " groups the user's" : " groups other");
         out->append(fcntl(std::stoi(held_fd), F_GETFD) < 0 ? " closed" : " open");
         out->append(kill(getppid(), 0) != 0 && errno == EPERM ? " unreachable" : " reachable");
         out->append(std::string(" sid ") + (getsid(0) == getpid() ? "own" : "caller's"));
       },
       0, 100, "", "1000 1000 1000 1000 1000 1000 groups the user's closed unreachable sid own",
       ""},
      {"what it says is relayed escaped",
       [](std::string* out) {
         (void)WriteAll(2, "said \033]0;x\007\n");
         out->assign("answer");
       },
       0, 100, "", "answer", "said \\x1b]0;x\\x07\n"},
      {"killed", [](std::string*) { (void)kill(getpid(), SIGKILL); }, 0, 100,
       "process as uid 1000: signal: killed", "", ""},
      {"stopped", [](std::string*) { (void)kill(getpid(), SIGSTOP); }, 0, 100,
       "process as uid 1000: no answer in 1 s", "", ""},
      {"answer too long", [](std::string* out) { out->assign(101, 'x'); }, 0, 100,
       "process as uid 1000: malformed answer", "", ""},
      {"answers another request than the one made",
       [](std::string*) {
         std::string record, frame;
         AppendField(&record, "7");
         AppendField(&record, "");
         AppendField(&record, "forged");
         AppendField(&frame, record);
         (void)WriteAll(4, frame);
         sleep(5);
       },
       0, 100, "process as uid 1000: malformed answer", "", ""},
      {"out of memory",
       [](std::string* out) { out->assign(kAddressSanitizer ? 0 : size_t{300} << 20, 'x'); },
       uint64_t{128} << 20, size_t{400} << 20,
       kAddressSanitizer ? "" : "process as uid 1000: out of memory", "", ""},
  };
  for (const Case& c : cases) {
    UserChild child;
    child.Start(1000, 1000, c.address_space,
                {[&c](const std::vector<std::string>&, std::string* out) {
                  std::string answer;
                  c.work(&answer);
                  AppendField(out, answer);
                }});
    std::vector<std::string> fields = {"stale"};
    Status st;
    auto start = std::chrono::steady_clock::now();
    std::string err = CaptureStderr(
        dir.Path("err"), [&] { st = child.Ask(0, {}, {{c.max_answer}}, 1000, &fields); });
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(st.text(), c.want_error) << c.name;
    EXPECT_EQ(fields.empty() ? "" : fields[0], c.want_answer) << c.name;
    EXPECT_EQ(fields.size(), st.ok() ? 1u : 0u) << c.name;
    EXPECT_EQ(err, c.want_said) << c.name;
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    uid_t r, e, s;
    ASSERT_EQ(getresuid(&r, &e, &s), 0);
    EXPECT_EQ(r + e + s, 0u) << c.name;
  }
}

// One child answers the requests in turn, each with its own fields and what
// was said during it alone, and ends once the caller is done with it.
TEST(UserChildTest, OneChildServesTheRequestsInTurn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  UserChild child;
  child.Start(1000, 1000, 0,
              {[](const std::vector<std::string>& args, std::string* out) {
                 (void)WriteAll(2, "one " + args.at(0) + "\n");
                 AppendField(out, std::to_string(getpid()));
                 AppendField(out, args.at(0) + "|" + args.at(1));
               },
               [](const std::vector<std::string>& args, std::string* out) {
                 (void)WriteAll(1, "two");
                 AppendField(out, std::to_string(getpid()));
                 AppendField(out, std::to_string(args.size()));
               }});
  struct Ask {
    size_t work;
    std::vector<std::string> args;
    std::string want;
    const char* want_said;
  } asks[] = {
      {0, {"a:b", std::string("\0\n", 2)}, std::string("a:b|\0\n", 6), "one a:b\n"},
      {1, {}, "0", "two\n"},
      {0, {"", "c"}, "|c", "one \n"},
  };
  std::string pid;
  for (const Ask& a : asks) {
    std::vector<std::string> fields;
    Status st;
    std::string err = CaptureStderr(dir.Path("err"), [&] {
      st = child.Ask(a.work, a.args, {{20}, {10}}, 5000, &fields);
    });
    ASSERT_TRUE(st.ok()) << st.text();
    ASSERT_EQ(fields.size(), 2u);
    if (pid.empty()) pid = fields[0];
    EXPECT_EQ(fields[0], pid) << "a new child for work " << a.work;
    EXPECT_EQ(fields[1], a.want);
    EXPECT_EQ(err, a.want_said);
  }
  child.End();
  // Its end is its own once the caller is done: no request keeps it.
  const pid_t served = std::stoi(pid);
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    int status = 0;
    gone = waitpid(served, &status, WNOHANG) == served;
    if (!gone) usleep(10'000);
    if (gone) {
      EXPECT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
  EXPECT_TRUE(gone);
}

// What becomes of the child after an answer (the user kills or stops it, it
// answers what it was not asked) fails the next request with one text, at
// once or after the request's limit, and every later request with the same
// text at once.
TEST(UserChildTest, AChildGoneBetweenRequestsFailsEveryLaterOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a child as another user";
  TempDir dir;
  const std::string mark = dir.Path("said-unasked");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  struct Case {
    const char* name;
    // What happens to the child, given its pid, after the first answer.
    std::function<void(pid_t)> then;
    const char* want;
    std::chrono::milliseconds least;
  } cases[] = {
      {"killed by the user", [](pid_t pid) { (void)kill(pid, SIGKILL); },
       "process as uid 1000: signal: killed", std::chrono::milliseconds(0)},
      {"stopped by the user", [](pid_t pid) { (void)kill(pid, SIGSTOP); },
       "process as uid 1000: no answer in 1 s", std::chrono::milliseconds(1000)},
      {"answers a request it was not asked",
       [&](pid_t) {
         for (int i = 0; i < 1000 && access(mark.c_str(), F_OK) != 0; ++i) usleep(10'000);
       },
       "process as uid 1000: malformed answer", std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    UserChild child;
    child.Start(1000, 1000, 0, {[&mark](const std::vector<std::string>& args, std::string* out) {
                  AppendField(out, std::to_string(getpid()));
                  if (args.empty()) return;
                  // A process of the user's answers the next request before
                  // it is made, the way the answer would look.
                  if (fork() == 0) {
                    std::string record, frame;
                    AppendField(&record, "2");
                    AppendField(&record, "");
                    AppendField(&record, "forged");
                    AppendField(&frame, record);
                    usleep(100'000);
                    (void)WriteAll(4, frame);
                    close(creat(mark.c_str(), 0644));
                    _exit(0);
                  }
                }});
    std::vector<std::string> fields;
    const bool unasked = std::string(c.name).find("not asked") != std::string::npos;
    std::vector<std::string> args;
    if (unasked) args.push_back("fork");
    ASSERT_TRUE(child.Ask(0, args, {{20}}, 1000, &fields).ok()) << c.name;
    ASSERT_EQ(fields.size(), 1u);
    c.then(std::stoi(fields[0]));
    for (int k = 0; k < 2; ++k) {
      auto start = std::chrono::steady_clock::now();
      Status st;
      std::string err =
          CaptureStderr(dir.Path("err"), [&] { st = child.Ask(0, {}, {{20}}, 1000, &fields); });
      auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(st.text(), c.want) << c.name << ", request " << k + 2;
      EXPECT_TRUE(fields.empty()) << c.name;
      EXPECT_EQ(err, "") << c.name;
      if (k == 0) {
        EXPECT_GE(took, c.least) << c.name;
      } else {
        EXPECT_LT(took, std::chrono::milliseconds(500)) << c.name;
      }
      EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    }
  }
}

TEST(FieldsTest, SplitsOnlyWhatAppendFieldMade) {
  std::string made;
  AppendField(&made, "");
  AppendField(&made, std::string("a:\0b", 4));
  std::vector<std::string> f;
  ASSERT_TRUE(SplitFields(made, {0, 4}, &f));
  EXPECT_EQ(f, (std::vector<std::string>{"", std::string("a:\0b", 4)}));
  EXPECT_EQ(made, std::string("0:4:a:\0b", 8));
  struct Case {
    const char* name;
    std::string answer;
    std::vector<size_t> max;
  } refused[] = {
      {"a field too long", "3:abc", {2}},
      {"fewer fields", "1:a", {1, 1}},
      {"bytes after the last field", "1:ab", {1}},
      {"a length past the end", "5:ab", {10}},
      {"no length", ":ab", {10}},
      {"a sign", "+1:a", {10}},
      {"a length that overflows", "99999999999999999999:a", {SIZE_MAX}},
      {"no colon", "1a", {10}},
  };
  for (const Case& c : refused) {
    f = {"stale"};
    EXPECT_FALSE(SplitFields(c.answer, c.max, &f)) << c.name;
    EXPECT_TRUE(f.empty()) << c.name;
  }
}

}  // namespace
}  // namespace lib
