// SPDX-License-Identifier: GPL-3.0-or-later
// Runs that meet: a second installer started while one runs waits for it,
// says so once, and then runs whole; and values from the settings reach the
// log escaped.
#include <gtest/gtest.h>

#include "internal/testutil/sandbox.h"

namespace {

using testutil::Device;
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
      // The second run must still be waiting, not running its pre-script.
      "sleep 0.2; cp /root/order /root/order-while-waiting\n"
      "touch /root/go; wait $first; wait $second\n");
  d.Timeout(60);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_NE(r.Find("/root/order"), nullptr) << r.sandbox_log;
  EXPECT_EQ(r.Find("/root/order-while-waiting")->content, "pre\n");
  EXPECT_EQ(r.Find("/root/order")->content, "pre\nend\npre\nend\n");
  EXPECT_EQ(StripLogPrefixes(r.Find("/root/first.err")->content),
            "Global hardware ('hw' from /etc/config): 'abc'\n");
  EXPECT_EQ(StripLogPrefixes(r.Find("/root/second.err")->content),
            "Waiting for another karvelon-install to finish\n"
            "Global hardware ('hw' from /etc/config): 'abc'\n");
  // The lock file is root's, outside pi's home.
  EXPECT_EQ(r.Find("/home/pi/karvelon-install.lock"), nullptr);
}

TEST(LogValuesTest, ControlCharactersFromSettingsAreEscaped) {
  SKIP_WITHOUT_SANDBOX();
  Device d = HoldingDevice();
  d.File("/etc/config", "hw = kv1\x1b[2J\x1b[31m\x07" "-mini\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(StripLogPrefixes(r.stderr_text),
            "Global hardware ('hw' from /etc/config): 'kv1\\x1b[2J\\x1b[31m\\x07-mini'\n");
}

}  // namespace
