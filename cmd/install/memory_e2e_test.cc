// SPDX-License-Identifier: GPL-3.0-or-later
// Memory that pi's settings could make the installer take: files within the
// size limit of the read whose tree, or whose rendering, is far larger than
// the file. pi's child, whose address space is limited, ends with one line
// and exit status 1, never an abort; the installer's own process stays
// small, the settings and their backup stay as they were, and every run
// ends alike, also when the installer was started with less memory than its
// child may have. (Not built with the sanitizers, whose allocator ends the
// process itself and whose shadow memory lifts the limit.)
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"

namespace {

using testutil::Device;
using testutil::LastLogLine;
using testutil::RunResult;
using testutil::StripLogPrefixes;

using testutil::kSettings;

// measure NAME CMD...: runs CMD, its log into /root/NAME.err, and writes its
// exit status and the largest resident size in KiB of it and of every
// process it waited for into /root/NAME.status.
constexpr char kMeasure[] = R"sh(measure() {
  local name=$1
  shift
  python3 -c '
import resource, subprocess, sys
with open(sys.argv[1], "w") as err:
    rc = subprocess.run(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=err).returncode
print(rc, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)
' "/root/$name.err" "$@" > "/root/$name.status"
}
sums() { sha256sum /home/pi/.octoprint/config.yaml /home/pi/.octoprint/config.yaml.backup; }
)sh";

TEST(MemoryTest, ExhaustedMemoryIsOneLineAndStatusOne) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    const char* make;  // perl program printing the settings file
    const char* line;
  } cases[] = {
      // 40 MiB: its load would need some 700 MiB.
      {"one-line list of small numbers", R"(print "k: [", "1," x 20971000, "1]\n")",
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: out of memory"},
      // 40 MB, each \e written back as \x1b: 80 MB, which no later run
      // could read.
      {"rendering past the read limit",
       R"(print "serial:\n  port: /dev/ttyACM0\nk: \"", "\\e" x 20000000, "\"\n")",
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: write "
       "/home/pi/.octoprint/config.yaml: file too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.File("/etc/config", "hw = testhw\n");
    d.Dir("/home/pi", 0755, 1000, 1000);
    d.File("/home/pi/.setup/cfg/home/pi/printer.cfg", "[printer]\n", 0644, 1000, 1000);
    d.Dir("/home/pi/printer_hw/.git");
    d.Dir("/home/pi/.octoprint", 0700, 1000, 1000);
    d.File("/home/pi/.octoprint/config.yaml.backup", "serial:\n  port: /dev/earlier\n", 0600, 1000,
           1000);
    d.HelperPre("#!/bin/bash\nexit 0\n");
    d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
    d.Snapshot("/root");
    d.Setup(std::string(kMeasure) + "perl -e '" + c.make + "' > " + kSettings +
            "\nchown 1000:1000 " + kSettings + "\nsums > /root/before.sum\n");
    // The run of the sandbox, then one measured, then one started with less
    // memory than the child's limit.
    d.After(
        std::string(kMeasure) + "sums > /root/after1.sum\nmeasure again \"$SANDBOX_COMMAND\"\n" +
        "measure limited prlimit --as=268435456 \"$SANDBOX_COMMAND\"\nsums > /root/after.sum\n");
    d.Timeout(testutil::ScaledSeconds(120));
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
    EXPECT_EQ(LastLogLine(r.stderr_text), c.line) << r.stderr_text;
    EXPECT_EQ(r.stderr_text.find("bad_alloc"), std::string::npos);
    const std::string first = StripLogPrefixes(r.stderr_text);
    for (const char* run : {"again", "limited"}) {
      SCOPED_TRACE(run);
      const std::string root = std::string("/root/") + run;
      ASSERT_NE(r.Find(root + ".status"), nullptr) << r.sandbox_log;
      std::istringstream status(testutil::Content(r, root + ".status"));
      int rc = -1;
      long max_rss_kib = -1;
      status >> rc >> max_rss_kib;
      std::cout << c.name << ", " << run << ": exit status " << rc << ", largest process "
                << max_rss_kib / 1024 << " MiB\n";
      EXPECT_EQ(rc, 1);
      EXPECT_GT(max_rss_kib, 0);
      EXPECT_LT(max_rss_kib, 512 * 1024);
      EXPECT_EQ(StripLogPrefixes(testutil::Content(r, root + ".err")), first);
    }
    ASSERT_NE(r.Find("/root/before.sum"), nullptr) << r.sandbox_log;
    EXPECT_EQ(testutil::Content(r, "/root/after1.sum"), testutil::Content(r, "/root/before.sum"));
    EXPECT_EQ(testutil::Content(r, "/root/after.sum"), testutil::Content(r, "/root/before.sum"));
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  }
}

}  // namespace
