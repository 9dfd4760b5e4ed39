// SPDX-License-Identifier: GPL-3.0-or-later
// The path table and the hardware repository end to end: the real installer
// in the sandbox, cloning from the local HTTPS git service.
#include <gtest/gtest.h>

#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"

namespace installer {
namespace {

using testutil::Device;
using testutil::InstallErrors;
using testutil::RunResult;
using testutil::StripLogPrefixes;

using testutil::kTemplate;
constexpr char kHwLine[] = "Global hardware ('hw' from /etc/config): 'testhw'\n";

// The standard board, with root's files that a link of pi's could point at
// in the snapshot as well.
Device BaseDevice() {
  Device d = testutil::StandardDevice();
  d.Snapshot("/etc/secret");
  d.Snapshot("/etc/secretdir");
  return d;
}

// The "cmd:" entry of the clone, for a hardware name as it stands inside
// the script's double quotes: the existence test, the clone and the cd all
// name the checkout inside the staging directory where the script runs.
std::string CmdEntry(const std::string& quoted_hw) {
  return "cmd: set -xe; \\\n"
         "\t[ -e \"printer_hw\" ] || { \\\n"
         "\t\tgit clone \"https://" +
         testutil::GitHost() + ":9999/vesk/klipper_printer_hw_" + quoted_hw +
         "\" \"printer_hw\" \\\n"
         "\t\t&& (cd \"printer_hw\" && git config pull.rebase false) \\\n"
         "\t} \\\n"
         "\t\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(HardwareRepositoryTest, FirstRunClonesAndLaterRunsLeaveTheCheckoutAlone) {
  SKIP_WITHOUT_SANDBOX();
  Device d = BaseDevice();
  // The second run, in the same sandbox, after a local change to the
  // checkout and with another hardware name configured.
  d.After(
      "echo local > /home/pi/printer_hw/local-change\n"
      "echo 'hw = otherhw' > /etc/config\n"
      "\"$SANDBOX_COMMAND\" > /root/second.out 2> /root/second.err; echo $? > "
      "/root/second.status\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  std::string log = StripLogPrefixes(r.stderr_text);

  // One entry holds the whole script, tabs and line feeds included; the
  // shell's trace and git's output follow it.
  EXPECT_EQ(Count(log, "cmd: "), 1u) << log;
  std::string entry = CmdEntry("testhw");
  size_t at = log.find(entry);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, at), kHwLine);
  EXPECT_NE(log.find("+ git clone https://", at), std::string::npos) << log;
  EXPECT_EQ(InstallErrors(log), std::vector<std::string>{});

  ASSERT_NE(r.Find("/home/pi/printer_hw/printer_hw.cfg"), nullptr);
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer_hw/printer_hw.cfg"),
            "[mcu]\nserial: /dev/ttyS0\n");
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer_hw/macros/start.cfg"), "[gcode_macro START]\n");
  const testutil::Entry* git_config = r.Find("/home/pi/printer_hw/.git/config");
  ASSERT_NE(git_config, nullptr);
  EXPECT_NE(git_config->content.find("[pull]\n\trebase = false\n"), std::string::npos)
      << git_config->content;
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 0 0 0755");
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), "d 0 0 0755");

  // The second run: no clone, the local change kept.
  EXPECT_EQ(testutil::Content(r, "/root/second.status"), "0\n");
  const testutil::Entry* second = r.Find("/root/second.err");
  ASSERT_NE(second, nullptr);
  std::string second_log = StripLogPrefixes(second->content);
  EXPECT_EQ(second_log.find("cmd:"), std::string::npos) << second_log;
  EXPECT_EQ(second_log.rfind("Global hardware ('hw' from /etc/config): 'otherhw'\n", 0), 0u)
      << second_log;
  EXPECT_EQ(InstallErrors(second_log), std::vector<std::string>{});
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer_hw/local-change"), "local\n");
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 0 0 0755");
}

// A checkout that pi made (git init) with a command of his own for git to
// run (core.fsmonitor): made root's, root's git would trust it and run that
// command in the next git status there; left pi's, root's git refuses it.
// The run stops at the hardware directory, which stays as pi made it.
TEST(HardwareRepositoryTest, CheckoutOfAnotherUserIsNeverTakenOver) {
  SKIP_WITHOUT_SANDBOX();
  const char kPisCommand[] =
      "printf '#!/bin/sh\\ntouch /root/pwned\\n' > /home/pi/fsmon\n"
      "chmod 0755 /home/pi/fsmon\nchown 1000:1000 /home/pi/fsmon\n";
  const std::string kRemove = "; remove /home/pi/printer_hw for a fresh clone";
  struct Case {
    const char* name;
    std::string setup;
    std::string error;
    const char* hw_after;
  } cases[] = {
      {"pi's repository",
       "sandbox_as_pi env HOME=/home/pi git init -q /home/pi/printer_hw\n"
       "sandbox_as_pi env HOME=/home/pi git -C /home/pi/printer_hw config core.fsmonitor "
       "/home/pi/fsmon\n",
       "Install: err: chown /home/pi/printer_hw: belongs to another user (uid 1000)" + kRemove,
       "d 1000 1000 0755"},
      {"pi's .git in a directory of root's",
       "sandbox_as_pi env HOME=/home/pi git init -q /home/pi/repo\n"
       "sandbox_as_pi env HOME=/home/pi git -C /home/pi/repo config core.fsmonitor "
       "/home/pi/fsmon\n"
       "mkdir -m 0755 /home/pi/printer_hw\nmv /home/pi/repo/.git /home/pi/printer_hw/.git\n",
       "Install: err: chown /home/pi/printer_hw/.git: belongs to another user (uid 1000)" + kRemove,
       "d 0 0 0755"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = BaseDevice();
    d.Setup(kPisCommand + c.setup);
    // Root's git in the checkout, as an administrator's git pull would be.
    d.After("(cd /home/pi/printer_hw && git status) >/dev/null 2>&1 || true\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    std::string log = StripLogPrefixes(r.stderr_text);
    EXPECT_EQ(InstallErrors(log), std::vector<std::string>{c.error}) << log;
    EXPECT_EQ(log.find("cmd: "), std::string::npos) << log;
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), c.hw_after);
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), "d 1000 1000 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git/config"), "f 1000 1000 0644");
    EXPECT_EQ(r.Find("/root/pwned"), nullptr) << "pi's command ran as root";
    EXPECT_EQ(r.Find("/home/pi/printer_data"), nullptr);
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  }
}

TEST(PathTableTest, EveryPathEndsWithItsOwnerAndModeWhateverTheUmask) {
  SKIP_WITHOUT_SANDBOX();
  for (mode_t umask : {mode_t{022}, mode_t{077}, mode_t{000}}) {
    Device d = BaseDevice();
    RunResult r = d.Run({}, umask);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    SCOPED_TRACE("umask " + std::to_string(umask));
    EXPECT_EQ(InstallErrors(StripLogPrefixes(r.stderr_text)), std::vector<std::string>{});
    EXPECT_EQ(r.MetaOf("/home/pi"), "d 1000 1000 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer.cfg"), "f 0 0 0644");
    EXPECT_EQ(r.MetaOf("/home/pi/printer"), "d 1000 1000 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 0 0 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), "d 0 0 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_data"), "d 1000 1000 0755");
    EXPECT_EQ(testutil::Content(r, "/home/pi/printer.cfg"), "[printer]\nkinematics: corexy\n");
  }
}

TEST(PathTableTest, MissingHomeIsCreatedFirst) {
  SKIP_WITHOUT_SANDBOX();
  Device d = BaseDevice();
  d.Remove("/home/pi");
  RunResult r = d.Run({}, 077);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.MetaOf("/home/pi"), "d 1000 1000 0755");
  // The configs home lived in /home/pi too, so the copy is what fails next.
  EXPECT_EQ(InstallErrors(StripLogPrefixes(r.stderr_text)),
            std::vector<std::string>{std::string("Install: err: open ") + kTemplate +
                                     ": no such file or directory"});
}

TEST(PathTableTest, FirstFailureIsLoggedOnceAndLaterPathsAreNotVisited) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Device&)> prepare;
    std::string error;
    std::vector<std::string> not_visited;
  } cases[] = {
      {"template missing",
       [](Device& d) {
         d.Remove(kTemplate);
         d.File("/home/pi/printer.cfg", "local\n", 0640, 1000, 1000);
       },
       std::string("open ") + kTemplate + ": no such file or directory",
       {"/home/pi/printer", "/home/pi/printer_hw", "/home/pi/printer_data"}},
      {"printer is a file",
       [](Device& d) { d.File("/home/pi/printer", "x"); },
       "mkdir /home/pi/printer: not a directory",
       {"/home/pi/printer_hw", "/home/pi/printer_data"}},
      {"checkout without .git",
       [](Device& d) { d.File("/home/pi/printer_hw/printer_hw.cfg", "old\n"); },
       "chown /home/pi/printer_hw/.git: no such file or directory",
       {"/home/pi/printer_data"}},
      {"checkout's .git a FIFO",
       [](Device& d) {
         d.Dir("/home/pi/printer_hw", 0755);
         d.Fifo("/home/pi/printer_hw/.git", 0644, 1000, 1000);
         d.Timeout(20);  // an open that waited for a writer would hang here
       },
       "chown /home/pi/printer_hw/.git: not a directory",
       {"/home/pi/printer_data"}},
      {"repository missing on the service",
       [](Device& d) { d.File("/etc/config", "hw = nosuch\n"); },
       "exit status 128",
       {"/home/pi/printer_hw", "/home/pi/printer_data"}},
  };
  for (const Case& c : cases) {
    Device d = BaseDevice();
    c.prepare(d);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    std::string log = StripLogPrefixes(r.stderr_text);
    EXPECT_EQ(InstallErrors(log), std::vector<std::string>{"Install: err: " + c.error}) << log;
    // The error line is the last thing the installer says; nothing later ran.
    EXPECT_EQ(log.substr(log.size() - c.error.size() - 1), c.error + "\n");
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    for (const std::string& p : c.not_visited) {
      EXPECT_EQ(r.Find(p), nullptr) << p;
    }
  }
}

TEST(PathTableTest, TemplateMissingKeepsTheOldPrinterConfig) {
  SKIP_WITHOUT_SANDBOX();
  Device d = BaseDevice();
  d.Remove(kTemplate);
  d.File("/home/pi/printer.cfg", "local\n", 0640, 1000, 1000);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.MetaOf("/home/pi/printer.cfg"), "f 1000 1000 0640");
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer.cfg"), "local\n");
}

TEST(PathTableTest, CheckoutWithoutGitStillGetsItsOwnerAndMode) {
  SKIP_WITHOUT_SANDBOX();
  Device d = BaseDevice();
  d.File("/home/pi/printer_hw/printer_hw.cfg", "old\n");
  d.Dir("/home/pi/printer_hw", 0700, 0, 1000);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 0 0 0755");
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer_hw/printer_hw.cfg"), "old\n");
}

// Links that pi could plant in its own home, each aimed at a file or a
// directory of root's: the installer refuses them and the target keeps its
// content, owner and mode.
TEST(PathTableTest, PlantedLinksAreRefused) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Device&)> plant;
    std::string error;
  } cases[] = {
      {"printer.cfg",
       [](Device& d) { d.Symlink("/home/pi/printer.cfg", "/etc/secret", 1000, 1000); },
       "open /home/pi/printer.cfg: too many levels of symbolic links"},
      {"printer", [](Device& d) { d.Symlink("/home/pi/printer", "/etc/secretdir", 1000, 1000); },
       "chown /home/pi/printer: too many levels of symbolic links"},
      {"printer_data",
       [](Device& d) { d.Symlink("/home/pi/printer_data", "/etc/secretdir", 1000, 1000); },
       "chown /home/pi/printer_data: too many levels of symbolic links"},
      {"printer_hw",
       [](Device& d) { d.Symlink("/home/pi/printer_hw", "/etc/secretdir", 1000, 1000); },
       "chown /home/pi/printer_hw: too many levels of symbolic links"},
      {"printer_hw/.git",
       [](Device& d) {
         d.Dir("/home/pi/printer_hw", 0755);
         d.Symlink("/home/pi/printer_hw/.git", "/etc/secretdir", 1000, 1000);
       },
       "chown /home/pi/printer_hw/.git: too many levels of symbolic links"},
      {"printer_hw/.git to a file",
       [](Device& d) {
         d.Dir("/home/pi/printer_hw", 0755);
         d.Symlink("/home/pi/printer_hw/.git", "/etc/secret", 1000, 1000);
       },
       "chown /home/pi/printer_hw/.git: too many levels of symbolic links"},
      {"template", [](Device& d) { d.Symlink(kTemplate, "/etc/secret", 1000, 1000); },
       std::string("open ") + kTemplate + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    Device d = BaseDevice();
    d.File("/etc/secret", "root's secret\n", 0600);
    d.Dir("/etc/secretdir", 0700);
    d.File("/etc/secretdir/inner", "inner\n", 0600);
    c.plant(d);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(InstallErrors(StripLogPrefixes(r.stderr_text)),
              std::vector<std::string>{"Install: err: " + c.error});
    EXPECT_EQ(r.MetaOf("/etc/secret"), "f 0 0 0600");
    EXPECT_EQ(testutil::Content(r, "/etc/secret"), "root's secret\n");
    EXPECT_EQ(r.MetaOf("/etc/secretdir"), "d 0 0 0700");
    EXPECT_EQ(r.MetaOf("/etc/secretdir/inner"), "f 0 0 0600");
    // No copy of the secret anywhere in the home.
    for (const auto& [path, e] : r.tree) {
      if (path.rfind("/home/", 0) == 0 && e.type == 'f') {
        EXPECT_EQ(e.content.find("root's secret"), std::string::npos) << path;
      }
    }
  }
}

TEST(HardwareRepositoryTest, HostileHardwareNamesRunNoCommand) {
  SKIP_WITHOUT_SANDBOX();
  // Written so that the settings reader keeps every quote (a value that
  // begins and ends with the same quote loses both).
  // Each name with the form it has inside the script's double quotes.
  const char* names[][2] = {
      {"$(touch /root/pwned)", "\\$(touch /root/pwned)"},
      {"x`touch /root/pwned`", "x\\`touch /root/pwned\\`"},
      {"abc\" || touch /root/pwned || echo \"", "abc\\\" || touch /root/pwned || echo \\\""},
      {"\\\" || touch /root/pwned || echo \\\"", "\\\\\\\" || touch /root/pwned || echo \\\\\\\""},
  };
  for (const auto& [name, quoted] : names) {
    Device d = BaseDevice();
    d.File("/etc/config", std::string("hw = ") + name + "\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    SCOPED_TRACE(name);
    EXPECT_EQ(r.exit_status, 0);
    std::string log = StripLogPrefixes(r.stderr_text);
    EXPECT_NE(log.find(CmdEntry(quoted)), std::string::npos) << log;
    std::vector<std::string> errors = InstallErrors(log);
    ASSERT_EQ(errors.size(), 1u) << log;
    EXPECT_EQ(errors[0].rfind("Install: err: exit status ", 0), 0u) << errors[0];
    EXPECT_EQ(r.Find("/root/pwned"), nullptr) << "a command ran";
  }
}

// Values from the settings files in the log: a line feed in them, which
// would start a line of their own that reads like an entry the installer
// wrote (here one from 1999), and the right-to-left override, which would
// turn the text after it around on the terminal, show as escapes. The
// clone's "cmd:" entry keeps the script's six lines. (The shell's trace and
// git, the clone's own output, show the hardware name as it is.)
TEST(LoggedValuesTest, NeverBeginALineOfTheLog) {
  SKIP_WITHOUT_SANDBOX();
  const std::string line = "1999/01/01 00:00:00 Changed port in Octoprint config to: /tmp/printer";
  struct Case {
    const char* name;
    std::string etc_config;
    std::string karvelon_cfg;
    std::vector<std::string> entries;  // each found in the log as it stands
    bool only_ours;                    // no child runs that could show the value itself
  } cases[] = {
      {"configs home with a line feed",
       "hw = testhw\n",
       "configs_home = \"\"\"/x\n" + line + "\n\"\"\"\n",
       {std::string(kHwLine) + "Install: err: open /x\\x0a" + line +
        "\\x0a/home/pi/printer.cfg: no such file or directory\n"},
       true},
      {"hardware name with a line feed",
       "hw = \"\"\"abc\n" + line + "\"\"\"\n",
       "",
       {"Global hardware ('hw' from /etc/config): 'abc\\x0a" + line + "'\n",
        CmdEntry("abc\"$'\\x0a'\"" + line)},
       false},
      {"hardware name with a right-to-left override",
       "hw = abc\u202Efed\n",
       "",
       {"Global hardware ('hw' from /etc/config): 'abc\\xe2\\x80\\xaefed'\n",
        CmdEntry("abc\\xe2\\x80\\xaefed")},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = BaseDevice();
    d.File("/etc/config", c.etc_config);
    if (!c.karvelon_cfg.empty()) d.File("/home/pi/karvelon.cfg", c.karvelon_cfg, 0644, 1000, 1000);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    std::string log = StripLogPrefixes(r.stderr_text);
    for (const std::string& entry : c.entries) {
      EXPECT_NE(log.find(entry), std::string::npos) << entry << "\nnot in:\n" << log;
    }
    if (c.only_ours) {
      for (const std::string& l : testutil::Lines(r.stderr_text)) {
        EXPECT_NE(l.rfind("1999/", 0), 0u) << r.stderr_text;
      }
    }
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  }
}

}  // namespace
}  // namespace installer
