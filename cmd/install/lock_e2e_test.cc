// SPDX-License-Identifier: GPL-3.0-or-later
// Runs that meet: a second installer started while one runs waits for it,
// says so once, and then runs whole; a lock that cannot be taken ends the
// run at once, telling a user who is not root to be root; and values from
// the settings reach the log escaped.
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"

namespace {

using testutil::Device;
using testutil::InstallerBin;
using testutil::RunResult;
using testutil::StripLogPrefixes;

// The pre-script notes each run in /root/order and, while /root/hold
// exists, keeps its run going until /root/go appears.
Device HoldingDevice() {
  Device d;
  d.File("/etc/config", "hw = abc\n");
  d.Dir("/home/pi", 0755, 1000, 1000);
  d.HelperPre(
      "#!/bin/bash\necho pre >> /root/order\n"
      "if [ -e /root/hold ]; then rm /root/hold; while [ ! -e /root/go ]; do sleep 0.02; done; fi\n"
      "echo end >> /root/order\nexit 2\n");
  d.Snapshot("/root");
  return d;
}

TEST(LockTest, SecondRunWaitsForTheFirstAndSaysSoOnce) {
  SKIP_WITHOUT_SANDBOX();
  Device d = HoldingDevice();
  d.After(
      "rm -f /root/order; touch /root/hold\n"
      "\"$SANDBOX_COMMAND\" 2> /root/first.err & first=$!\n"
      "while [ -e /root/hold ]; do sleep 0.02; done\n"
      "\"$SANDBOX_COMMAND\" 2> /root/second.err & second=$!\n"
      "for i in $(seq 500); do grep -q Waiting /root/second.err && break; sleep 0.02; done\n"
      // The second run must still be waiting, not running its pre-script; a
      // second is long enough for one that took the lock to start it, also
      // under emulation on a busy machine.
      "sleep 1; cp /root/order /root/order-while-waiting\n"
      "touch /root/go; wait $first; wait $second\n");
  d.Timeout(60);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_NE(r.Find("/root/order"), nullptr) << r.sandbox_log;
  EXPECT_EQ(testutil::Content(r, "/root/order-while-waiting"), "pre\n");
  EXPECT_EQ(testutil::Content(r, "/root/order"), "pre\nend\npre\nend\n");
  EXPECT_EQ(StripLogPrefixes(testutil::Content(r, "/root/first.err")),
            "Global hardware ('hw' from /etc/config): 'abc'\n");
  EXPECT_EQ(StripLogPrefixes(testutil::Content(r, "/root/second.err")),
            "Waiting for another karvelon-install to finish\n"
            "Global hardware ('hw' from /etc/config): 'abc'\n");
  // The lock file is root's, outside pi's home.
  EXPECT_EQ(r.Find("/home/pi/karvelon-install.lock"), nullptr);
}

// A lock that cannot be taken ends the run before anything else, with one
// line and status 1. Root meets it at a directory in the lock's place; pi,
// who may not open root's /run at all, is told to be root. pi's run follows
// root's (which stops early: no hardware name is set) in its after hook, on
// a copy of the installer that pi may execute, and through the launcher when
// there is one.
TEST(LockTest, LockThatCannotBeTakenIsOneLineAndStatusOne) {
  SKIP_WITHOUT_SANDBOX();
  const std::string bin = InstallerBin();
  struct Case {
    const char* name;
    bool as_pi;
    std::string line;
  } cases[] = {
      {"started by pi", true,
       "Can't take the installer lock: open /run/karvelon-install.lock: permission denied; "
       "karvelon-install must run as root"},
      {"started by root, a directory in the lock's place", false,
       "Can't take the installer lock: open /run/karvelon-install.lock: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.File("/etc/config", c.as_pi ? "" : "hw = abc\n");
    d.HelperPre("#!/bin/bash\ntouch /root/pre-ran\n");
    d.Snapshot("/root");
    if (c.as_pi) {
      // The sandbox's own copy of the installer: the build may lie under a
      // directory that the sandbox covers (/tmp, /home).
      d.After("install -m 0755 /run/sandbox/bin/" + bin.substr(bin.rfind('/') + 1) +
              " /tmp/karvelon-install\n"
              "status=0; sandbox_as_pi $SANDBOX_LAUNCHER /tmp/karvelon-install 2> /root/err || "
              "status=$?\necho $status > /root/status\n");
    } else {
      d.Setup("mkdir /run/karvelon-install.lock\n");
    }
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    if (c.as_pi) {
      ASSERT_NE(r.Find("/root/status"), nullptr) << r.sandbox_log;
      EXPECT_EQ(testutil::Content(r, "/root/status"), "1\n");
      EXPECT_EQ(StripLogPrefixes(testutil::Content(r, "/root/err")), c.line + "\n");
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(StripLogPrefixes(r.stderr_text), c.line + "\n");
    }
    EXPECT_EQ(r.Find("/root/pre-ran"), nullptr);
  }
}

TEST(LogValuesTest, ControlCharactersFromSettingsAreEscaped) {
  SKIP_WITHOUT_SANDBOX();
  Device d = HoldingDevice();
  d.File("/etc/config",
         "hw = kv1\x1b[2J\x1b[31m\x07"
         "-mini\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(StripLogPrefixes(r.stderr_text),
            "Global hardware ('hw' from /etc/config): 'kv1\\x1b[2J\\x1b[31m\\x07-mini'\n");
}

}  // namespace
