#include "pkg/installer/git.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/lib/lib.h"
#include "internal/testutil/tempdir.h"
#include "pkg/installer/global.h"

namespace installer {
namespace {

TEST(CloneScriptTest, OrdinaryNameGivesTheFixedTemplate) {
  std::string script = CloneScript(kHWDir, "https://h:9999/vesk/klipper_printer_hw_abc");
  std::string want =
      "set -xe; \\\n"
      "\t[ -e \"/home/pi/printer_hw\" ] || { \\\n"
      "\t\tgit clone \"https://h:9999/vesk/klipper_printer_hw_abc\" \"/home/pi/printer_hw\" \\\n"
      "\t\t&& (cd \"/home/pi/printer_hw\" && git config pull.rebase false) \\\n"
      "\t} \\\n"
      "\t";
  EXPECT_EQ(script, want);
  // The template alone, placeholders unfilled, is 110 bytes: each of the
  // four "%v" gives way to its text.
  size_t filled = 3 * std::string(kHWDir).size() +
                  std::string("https://h:9999/vesk/klipper_printer_hw_abc").size();
  EXPECT_EQ(script.size() - filled + 4 * 2, 110u);
}

TEST(CloneScriptTest, AddressIsBaseAndNameUnchanged) {
  GlobalHW = "abc";
  EXPECT_EQ(getHWGitRepo(), std::string(hwGitRepoBase) + "abc");
  EXPECT_NE(std::string(hwGitRepoBase).find(":9999/vesk/klipper_printer_hw_"), std::string::npos);
  EXPECT_EQ(std::string(hwGitRepoBase).rfind("https://", 0), 0u);
  GlobalHW.clear();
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

}  // namespace
}  // namespace installer
