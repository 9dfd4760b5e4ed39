// SPDX-License-Identifier: GPL-3.0-or-later
// The run sequence end to end: the real installer in the sandbox.
#include <gtest/gtest.h>

#include "internal/testutil/sandbox.h"

namespace {

using testutil::Device;
using testutil::RunResult;
using testutil::StripLogPrefixes;

// A device on which the pre-script leaves a mark, so a test can tell whether
// any child ran.
Device MarkingDevice() {
  Device d;
  d.Dir("/home/pi", 0755, 1000, 1000);
  // Status 2 makes the pre-script a failing one, so a run that gets past the hardware name ends
  // here, before the path table; the line on stderr lets a test see where the script's output
  // lands in the log.
  d.HelperPre("#!/bin/bash\ntouch /root/pre-ran\necho 'pre: running' >&2\nexit 2\n");
  d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
  d.Snapshot("/root");
  return d;
}

// Six ways to have no usable hw, from a missing file to a directory in its place, must all give
// the same line and status 1 before the pre-script runs.
TEST(RunSequenceTest, NoHardwareNameIsFatalAndStartsNothing) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    // Applied after MarkingDevice has set up the rest, so each case states only what differs in
    // /etc/config.
    std::function<void(Device&)> prepare;
  } cases[] = {
      {"no /etc/config", [](Device&) {}},
      {"no hw key", [](Device& d) { d.File("/etc/config", "other = abc\n"); }},
      {"empty hw", [](Device& d) { d.File("/etc/config", "hw =\n"); }},
      {"hw in another section", [](Device& d) { d.File("/etc/config", "[main]\nhw = abc\n"); }},
      {"ill-formed file", [](Device& d) { d.File("/etc/config", "hw = abc\nbare word\n"); }},
      {"unreadable file", [](Device& d) { d.Dir("/etc/config"); }},
  };
  for (const Case& c : cases) {
    Device d = MarkingDevice();
    c.prepare(d);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 1) << c.name;
    // The whole log is compared, so a second line, such as a parse error for the ill-formed file,
    // would fail the case. That file does hold hw = abc, yet one bad line makes the value count as
    // not set.
    EXPECT_EQ(StripLogPrefixes(r.stderr_text),
              "Global error: variable 'hw' is not set in: /etc/config\n")
        << c.name;
    // The comparison above strips the prefixes, so their presence needs a check of its own.
    EXPECT_TRUE(testutil::HasLogPrefix(r.stderr_text)) << c.name;
    EXPECT_EQ(r.stdout_text, "") << c.name;
    EXPECT_EQ(r.Find("/root/pre-ran"), nullptr) << c.name << ": a child was started";
  }
}

TEST(RunSequenceTest, HardwareLineComesFirstAndAFailingPreScriptEndsTheRun) {
  SKIP_WITHOUT_SANDBOX();
  Device d = MarkingDevice();
  d.File("/etc/config", "hw = abc\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  // The pre-script's status 2 is not passed on: the run stops early but still ends with 0.
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(StripLogPrefixes(r.stderr_text),
            "Global hardware ('hw' from /etc/config): 'abc'\npre: running\n");
  EXPECT_TRUE(testutil::HasLogPrefix(r.stderr_text));
  EXPECT_NE(r.Find("/root/pre-ran"), nullptr);
  EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  // No path of the table was touched.
  EXPECT_EQ(r.Find("/home/pi/printer"), nullptr);
  // Owner and mode are still those MarkingDevice gave the directory.
  EXPECT_EQ(r.MetaOf("/home/pi"), "d 1000 1000 0755");
}

TEST(RunSequenceTest, PreScriptThatCannotRunEndsTheRunQuietly) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Device&)> prepare;
    const char* shell_says;
  } cases[] = {
      {"missing", [](Device& d) { d.RemoveWorkFile("helper_pre"); },
       "./helper_pre: No such file or directory"},
      {"not executable",
       [](Device& d) { d.WorkFile("helper_pre", "#!/bin/bash\ntouch /root/pre-ran\n", 0644); },
       "./helper_pre: Permission denied"},
  };
  for (const Case& c : cases) {
    Device d = MarkingDevice();
    d.File("/etc/config", "hw = abc\n");
    c.prepare(d);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0) << c.name;
    std::string log = StripLogPrefixes(r.stderr_text);
    const std::string first = "Global hardware ('hw' from /etc/config): 'abc'\n";
    // This must stop the test on a mismatch: with a log shorter than the first line, the substr
    // below would throw.
    ASSERT_EQ(log.substr(0, first.size()), first) << c.name;
    // The rest is the shell's own complaint, one line.
    std::string rest = log.substr(first.size());
    EXPECT_NE(rest.find(c.shell_says), std::string::npos) << c.name << ": " << rest;
    // The first newline must also be the last character. An empty rest would pass too, as npos
    // equals 0 - 1 in size_t; the search above rules that out.
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << c.name << ": " << rest;
    EXPECT_EQ(r.Find("/root/pre-ran"), nullptr) << c.name;
    EXPECT_EQ(r.Find("/home/pi/printer"), nullptr) << c.name;
  }
}

// The run without arguments is the yardstick, so this test holds whatever the log's exact text is.
TEST(RunSequenceTest, ArgumentsChangeNothing) {
  SKIP_WITHOUT_SANDBOX();
  Device d = MarkingDevice();
  d.File("/etc/config", "hw = abc\n");
  RunResult plain = d.Run();
  RunResult with_args = d.Run({"--help", "-v", "/etc/other", ""});
  ASSERT_TRUE(plain.error.ok()) << plain.error.text();
  ASSERT_TRUE(with_args.error.ok()) << with_args.error.text();
  EXPECT_EQ(with_args.exit_status, plain.exit_status);
  EXPECT_EQ(StripLogPrefixes(with_args.stderr_text), StripLogPrefixes(plain.stderr_text));
  EXPECT_EQ(with_args.stdout_text, plain.stdout_text);

  Device none = MarkingDevice();
  // An argument that looks like the setting must not stand in for the missing /etc/config.
  RunResult fatal = none.Run({"hw=abc"});
  EXPECT_EQ(fatal.exit_status, 1);
  EXPECT_EQ(StripLogPrefixes(fatal.stderr_text),
            "Global error: variable 'hw' is not set in: /etc/config\n");
}

}  // namespace
