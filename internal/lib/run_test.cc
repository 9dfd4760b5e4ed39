// SPDX-License-Identifier: GPL-3.0-or-later
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/run.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "internal/testutil/capture.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

using testutil::CaptureStderr;
using testutil::Entries;
using testutil::ReadText;
using testutil::TempDir;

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
  EXPECT_EQ(err, "  cp: a\\x1b]0;x\\x07b\n  to stderr\n");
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
  EXPECT_EQ(err, "  " + std::string(kMaxRelayed, 'x') + "\n");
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
    EXPECT_EQ(err, "  said\n") << c.name;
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

}  // namespace
}  // namespace lib
