// SPDX-License-Identifier: GPL-3.0-or-later
// Memory that runs out: settings within the size limit whose tree does not
// fit the memory the installer may have. The run must end with one line and
// exit status 1, never an abort, and leave the settings as they were. (Not
// built with the sanitizers, whose allocator ends the process itself.)
#include <gtest/gtest.h>

#include "internal/testutil/sandbox.h"

namespace {

using testutil::Device;
using testutil::RunResult;
using testutil::StripLogPrefixes;

TEST(MemoryTest, ExhaustedMemoryIsOneLineAndStatusOne) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  d.File("/etc/config", "hw = testhw\n");
  d.Dir("/home/pi", 0755, 1000, 1000);
  d.File("/home/pi/.setup/cfg/home/pi/printer.cfg", "[printer]\n", 0644, 1000, 1000);
  d.Dir("/home/pi/printer_hw/.git");
  d.Dir("/home/pi/.octoprint", 0700, 1000, 1000);
  d.HelperPre("#!/bin/bash\nexit 0\n");
  d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
  d.Snapshot("/root");
  // About 40 MB of small mappings: well below the 64 MiB limit of the read,
  // far above 256 MiB once loaded.
  d.Setup(
      "awk 'BEGIN { for (i = 0; i < 1500000; i++) printf \"k%d: {a: [1, 2, 3]}\\n\", i }' "
      "> /home/pi/.octoprint/config.yaml\n"
      "chown 1000:1000 /home/pi/.octoprint/config.yaml\n");
  // The ordinary run, with all the memory it wants, has saved the settings;
  // the limited run follows.
  const std::string sums =
      "sha256sum /home/pi/.octoprint/config.yaml /home/pi/.octoprint/config.yaml.backup";
  d.After(sums + " > /root/before.sum\n" +
          "rc=0; prlimit --as=268435456 \"$SANDBOX_COMMAND\" 2> /root/limited.err || rc=$?\n"
          "echo $rc > /root/limited.status\n" +
          sums + " > /root/after.sum\n");
  d.Timeout(120);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_NE(r.Find("/root/limited.status"), nullptr) << r.sandbox_log;
  EXPECT_EQ(r.Find("/root/limited.status")->content, "1\n");
  std::string log = StripLogPrefixes(r.Find("/root/limited.err")->content);
  const std::string last = "Out of memory\n";
  ASSERT_GE(log.size(), last.size()) << log;
  EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
  EXPECT_EQ(log.find("bad_alloc"), std::string::npos) << log;
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // Neither the settings nor their backup changed: the limited run ended
  // while loading.
  EXPECT_EQ(r.Find("/root/after.sum")->content, r.Find("/root/before.sum")->content);
  EXPECT_NE(r.Find("/root/post-ran"), nullptr);
}

}  // namespace
