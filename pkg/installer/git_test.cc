// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/git.h"

#include <fcntl.h>
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/lib/run.h"
#include "internal/lib/sys.h"
#include "internal/testutil/tempdir.h"
#include "pkg/installer/git_internal.h"

namespace installer {
namespace {

TEST(CloneScriptTest, OrdinaryNameGivesTheFixedTemplate) {
  // The script runs in root's staging directory and names the checkout
  // there alone, never a path under /home/pi.
  std::string script = CloneScript(kCheckoutName, "https://h:9999/vesk/klipper_printer_hw_abc");
  std::string want =
      "set -xe; \\\n"
      "\t[ -e \"printer_hw\" ] || { \\\n"
      "\t\tgit clone \"https://h:9999/vesk/klipper_printer_hw_abc\" \"printer_hw\" \\\n"
      "\t\t&& (cd \"printer_hw\" && git config pull.rebase false) \\\n"
      "\t} \\\n"
      "\t";
  EXPECT_EQ(script, want);
  // The script with a "%v" in place of each of its four texts (inside their
  // quotes) is 110 bytes: nothing but the texts is filled in.
  size_t filled = 3 * std::string("printer_hw").size() +
                  std::string("https://h:9999/vesk/klipper_printer_hw_abc").size();
  EXPECT_EQ(script.size() - filled + 4 * 2, 110u);
}

// A control character in a value leaves the double quotes for a $'\xHH' of
// its own, so the script's line breaks are the template's six lines alone
// and its "cmd:" entry shows the value on the line where it begins.
TEST(CloneScriptTest, ControlCharactersOfANameLeaveTheQuotes) {
  std::string script =
      CloneScript(kCheckoutName, "https://h:9999/vesk/klipper_printer_hw_a\nb\rc\x7f");
  EXPECT_EQ(script,
            "set -xe; \\\n"
            "\t[ -e \"printer_hw\" ] || { \\\n"
            "\t\tgit clone "
            "\"https://h:9999/vesk/klipper_printer_hw_a\"$'\\x0a'\"b\"$'\\x0d'\"c\"$'\\x7f'\"\" "
            "\"printer_hw\" \\\n"
            "\t\t&& (cd \"printer_hw\" && git config pull.rebase false) \\\n"
            "\t} \\\n"
            "\t");
}

TEST(CloneScriptTest, AddressIsBaseAndNameUnchanged) {
  EXPECT_EQ(getHWGitRepo("abc"), std::string(hwGitRepoBase) + "abc");
  EXPECT_NE(std::string(hwGitRepoBase).find(":9999/vesk/klipper_printer_hw_"), std::string::npos);
  EXPECT_EQ(std::string(hwGitRepoBase).rfind("https://", 0), 0u);
}

// Runs the script with git replaced by a function that records its
// arguments, and checks that the shell handed git exactly the name given and
// ran nothing else.
TEST(CloneScriptTest, HostileNamesReachGitUnchangedAndRunNothing) {
  const char* names[] = {
      "abc",
      "$(touch PWNED)",
      "`touch PWNED`",
      "\" || touch PWNED || echo \"",
      "\\\" || touch PWNED || echo \\\"",
      "a$b${c}'d'\\",
      "line\nbreak; touch PWNED",
      "cr\rtab\tesc\x1b'$'\\x0a'",
  };
  for (const char* name : names) {
    testutil::TempDir dir;
    ASSERT_TRUE(dir.status().ok());
    std::string hw = dir.Path("hw dir \"$x\"");
    std::string repo = std::string("https://h:9999/vesk/klipper_printer_hw_") + name;
    std::string cmd = "exec 2>/dev/null; cd '" + dir.path() +
                      "' && git() { if [ \"$1\" = clone ]; then printf '%s\\0' \"$@\" > args; "
                      "mkdir \"$3\"; fi; }\n" +
                      CloneScript(hw, repo);
    lib::Status st = lib::Bash(cmd);
    EXPECT_TRUE(st.ok()) << name << ": " << st.text();
    std::string want = std::string("clone") + '\0' + repo + '\0' + hw + '\0';
    EXPECT_EQ(testutil::ReadText(dir.Path("args")), want) << name;
    std::ifstream pwned(dir.Path("PWNED"));
    EXPECT_FALSE(pwned.good()) << name << " ran a command";
  }
}

// Runs git config under the clone's options while the installer's own
// environment points at another user's settings in every way git knows, and
// returns what git reports for key with the file it came from.
std::string ConfigSeen(const testutil::TempDir& t, const std::string& key) {
  lib::UniqueFd dir;
  EXPECT_EQ(lib::Open(t.path().c_str(), O_RDONLY | O_DIRECTORY, 0, &dir), 0);
  lib::RunOptions o = CloneRunOptions(dir.get(), t.Path("root"));
  lib::Status st = lib::Bash("git config --show-origin --get-all " + key + " > seen 2>&1; true", o);
  EXPECT_TRUE(st.ok()) << st.text();
  return testutil::ReadText(t.Path("seen"));
}

TEST(CloneRunOptionsTest, GitSeesOnlyRootsAndItsOwnSettings) {
  testutil::TempDir t;
  ASSERT_TRUE(t.status().ok());
  ASSERT_EQ(mkdir(t.Path("pi").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.Path("pi/git").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(t.Path("root").c_str(), 0755), 0);
  const std::string hostile =
      "[core]\n\thooksPath = /home/pi/hooks\n[user]\n\tname = pi\n"
      "[http]\n\tfollowRedirects = true\n[protocol \"http\"]\n"
      "\tallow = always\n";
  testutil::WriteText(t.Path("pi/.gitconfig"), hostile);
  testutil::WriteText(t.Path("pi/git/config"), hostile);
  testutil::WriteText(t.Path("pi/global"), hostile);
  testutil::WriteText(t.Path("root/.gitconfig"), "[user]\n\tname = root\n");
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  } saved[] = {{"HOME", "", false},
               {"XDG_CONFIG_HOME", "", false},
               {"GIT_CONFIG_GLOBAL", "", false},
               {"GIT_CONFIG_PARAMETERS", "", false},
               {"GIT_CONFIG_COUNT", "", false},
               {"GIT_CONFIG_KEY_0", "", false},
               {"GIT_CONFIG_VALUE_0", "", false}};
  for (Saved& v : saved) {
    if (const char* old = getenv(v.name)) {
      v.value = old;
      v.set = true;
    }
  }
  setenv("HOME", t.Path("pi").c_str(), 1);
  setenv("XDG_CONFIG_HOME", t.Path("pi").c_str(), 1);
  setenv("GIT_CONFIG_GLOBAL", t.Path("pi/global").c_str(), 1);
  setenv("GIT_CONFIG_PARAMETERS", "'core.hookspath'='/home/pi/hooks2'", 1);
  setenv("GIT_CONFIG_COUNT", "1", 1);
  setenv("GIT_CONFIG_KEY_0", "core.hooksPath", 1);
  setenv("GIT_CONFIG_VALUE_0", "/home/pi/hooks3", 1);

  std::string hooks = ConfigSeen(t, "core.hooksPath");
  std::string name = ConfigSeen(t, "user.name");
  std::string redirects = ConfigSeen(t, "http.followRedirects");
  std::string http = ConfigSeen(t, "protocol.http.allow");
  std::string all = ConfigSeen(t, "protocol.allow");

  for (const Saved& v : saved) {
    if (v.set) {
      setenv(v.name, v.value.c_str(), 1);
    } else {
      unsetenv(v.name);
    }
  }
  EXPECT_EQ(hooks, "command line:\t/dev/null\n");
  EXPECT_EQ(name, "file:" + t.Path("root/.gitconfig") + "\troot\n");
  EXPECT_EQ(redirects, "command line:\tfalse\n");
  EXPECT_EQ(http, "command line:\tnever\n");
  EXPECT_EQ(all, "command line:\tnever\n");
}

TEST(CloneRunOptionsTest, StalledTransfersEndAndFilesGetRootsModes) {
  testutil::TempDir t;
  ASSERT_TRUE(t.status().ok());
  lib::UniqueFd dir;
  ASSERT_EQ(lib::Open(t.path().c_str(), O_RDONLY | O_DIRECTORY, 0, &dir), 0);
  setenv("GIT_HTTP_LOW_SPEED_TIME", "100000", 1);
  mode_t old = umask(0);
  lib::Status st = lib::Bash(
      "printf '%s %s\\n' \"$GIT_HTTP_LOW_SPEED_LIMIT\" \"$GIT_HTTP_LOW_SPEED_TIME\" > speed; umask "
      "> mask",
      CloneRunOptions(dir.get(), "/root"));
  umask(old);
  unsetenv("GIT_HTTP_LOW_SPEED_TIME");
  ASSERT_TRUE(st.ok()) << st.text();
  EXPECT_EQ(testutil::ReadText(t.Path("speed")), "1000 60\n");
  EXPECT_EQ(testutil::ReadText(t.Path("mask")), "0022\n");
}

}  // namespace
}  // namespace installer
