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

// The board every case runs on, with c's settings file.
Device MemoryDevice(const std::string& make) {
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
  d.Setup(std::string(kMeasure) + "perl -e '" + make + "' > " + kSettings + "\nchown 1000:1000 " +
          kSettings + "\nsums > /root/before.sum\n");
  return d;
}

// The read limit is 16 MiB, and pi's child loads every file within it: the
// worst shape at the limit loads (its rendering, twice as long, is then
// refused), one byte more is not read at all. Out of memory comes only from
// a limit lower than the child's own: the caller's, here 256 MiB, or pi's
// on his own child (prlimit, during helper_pre), which ends the load at once
// with its one line.
TEST(MemoryTest, ExhaustedMemoryIsOneLineAndStatusOne) {
  SKIP_WITHOUT_SANDBOX();
  const std::string too_long_render =
      "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: write "
      "/home/pi/.octoprint/config.yaml: file too large";
  const std::string out_of_memory =
      "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: out of memory";
  struct Case {
    const char* name;
    const char* make;  // perl program printing the settings file
    std::string line;
    // The line of a run started with less memory than the child's limit,
    // when it differs.
    std::string limited_line = {};
    // helper_pre, run as root before the settings step.
    std::string helper_pre = {};
  } cases[] = {
      // 16 MiB exactly: loads (some 290 MiB), its block rendering is 32 MiB.
      {"one-line list of small numbers at the read limit",
       R"(print "k: [ ", "1," x 8388604, "1]\n")", too_long_render, out_of_memory},
      {"the same, one byte past the read limit", R"(print "k: [  ", "1," x 8388604, "1]\n")",
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: read "
       "/home/pi/.octoprint/config.yaml: file too large"},
      // 10 MB, each \e written back as \x1b: 20 MB, which no later run
      // could read.
      {"rendering past the read limit",
       R"(print "serial:\n  port: /dev/ttyACM0\nk: \"", "\\e" x 5000000, "\"\n")", too_long_render},
      // pi lowers his child's limit to 6 MiB: the parser cannot start.
      {"pi's child under a tight limit", R"(print "k: [", "1," x 100000, "1]\n")", out_of_memory,
       "",
       "#!/bin/bash\n"
       "for kid in $(pgrep -P \"$PPID\" -u 1000); do\n"
       "  setpriv --reuid=1000 --regid=1000 --clear-groups -- prlimit --pid \"$kid\" "
       "--as=6291456\n"
       "done\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = MemoryDevice(c.make);
    if (!c.helper_pre.empty()) d.HelperPre(c.helper_pre);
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
      if (std::string(run) == "limited" && !c.limited_line.empty()) {
        EXPECT_EQ(LastLogLine(testutil::Content(r, root + ".err")), c.limited_line);
      } else {
        EXPECT_EQ(StripLogPrefixes(testutil::Content(r, root + ".err")), first);
      }
    }
    ASSERT_NE(r.Find("/root/before.sum"), nullptr) << r.sandbox_log;
    EXPECT_EQ(testutil::Content(r, "/root/after1.sum"), testutil::Content(r, "/root/before.sum"));
    EXPECT_EQ(testutil::Content(r, "/root/after.sum"), testutil::Content(r, "/root/before.sum"));
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  }
}

// A first run writes only what the next one can read: a one-line list of
// 4 million small numbers (8 MB) loads and is written in block style
// (16 MB, within the read limit), and the next run, on what the first
// wrote, loads and saves it again, byte for byte.
TEST(MemoryTest, WhatARunWritesTheNextRunReads) {
  SKIP_WITHOUT_SANDBOX();
  Device d = MemoryDevice(R"(print "k: [", "1," x 3999999, "1]\n")");
  d.After(std::string(kMeasure) +
          "cp /home/pi/.octoprint/config.yaml /root/first.yaml\n"
          "measure again \"$SANDBOX_COMMAND\"\n"
          "cmp -s /home/pi/.octoprint/config.yaml /root/first.yaml && touch /root/same\n"
          "rm /root/first.yaml\n");
  d.Timeout(testutil::ScaledSeconds(120));
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text), testutil::kSuccess);
  std::istringstream status(testutil::Content(r, "/root/again.status"));
  int rc = -1;
  status >> rc;
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(LastLogLine(testutil::Content(r, "/root/again.err")), testutil::kSuccess);
  EXPECT_NE(r.Find("/root/same"), nullptr);
  const testutil::Entry* written = r.Find(kSettings);
  ASSERT_NE(written, nullptr);
  EXPECT_GT(written->content.size(), size_t{16'000'000});
  EXPECT_LE(written->content.size(), size_t{16} << 20);
}

}  // namespace
