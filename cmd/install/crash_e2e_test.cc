// SPDX-License-Identifier: GPL-3.0-or-later
// Power cuts: what reaches the disk during a run, and what a cut at any
// moment leaves. The flushes are counted under strace; the cuts are made by
// crashfs.py (internal/testutil), a FUSE file system that keeps unflushed
// data and directory entries volatile, mounted as /home in the sandbox (its
// header says which file-system semantics it models and why).
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"
#include "internal/testutil/tempdir.h"

namespace {

using testutil::Device;
using testutil::Lines;
using testutil::RunResult;

constexpr char kOldPrinterCfg[] = "[printer]\nold: 1\n";

Device CutDevice() {
  Device d;
  lib::Status st = Device::LoadSample(&d);
  EXPECT_TRUE(st.ok()) << st.text();
  d.File("/home/pi/printer.cfg", kOldPrinterCfg, 0644, 1000, 1000);
  d.Snapshot("/root");
  return d;
}

bool HaveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// The first run again, from the device as laid out, under strace: one line
// per flush, with the path of what was flushed and the temporary and
// staging names' random digits replaced by X.
std::string TraceFirstRun() {
  return R"sh(rm -rf /home/pi /home/.printer_hw.clone-*
cp -a /run/pristine/. /home/
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
strace -f -qq -y -e trace=fsync,fdatasync,)sh" +
         testutil::TracedCallName("sync_file_range") + R"sh(,syncfs,sync -o /root/sync.trace \
  "$SANDBOX_COMMAND" > /root/traced.out 2> /root/traced.err || true
sed -E -n 's/^[0-9]+ +([a-z0-9_]+)\([0-9]+<([^>]*)>.*/\1 \2/p' /root/sync.trace |
  sed -E 's/\.tmp-[0-9a-f]{12}/.tmp-X/; s/clone-[0-9a-f]{12}/clone-X/' > /root/syncs
grep -c -E '^[0-9]+ +[a-z0-9_]+\(' /root/sync.trace > /root/sync.count || true
)sh";
}

TEST(FlushTest, FirstRunWithoutACloneFlushesFiveTimes) {
  SKIP_WITHOUT_SANDBOX();
  if (!HaveStrace()) GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  Device d = CutDevice();
  d.Dir("/home/pi/printer_hw", 0755).Dir("/home/pi/printer_hw/.git", 0755);
  d.Setup("cp -a /home /run/pristine-home && mv /run/pristine-home /run/pristine\n");
  d.After(TraceFirstRun());
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(testutil::Content(r, "/root/syncs"),
            "fsync /home/pi/.printer.cfg.tmp-X\n"
            "fsync /home/pi\n"
            "fsync /home/pi/.octoprint/config.yaml.backup\n"
            "fsync /home/pi/.octoprint/.config.yaml.tmp-X\n"
            "fsync /home/pi/.octoprint\n")
      << testutil::Content(r, "/root/traced.err");
  EXPECT_EQ(testutil::Content(r, "/root/sync.count"), "5\n");
}

TEST(FlushTest, FirstRunWithACloneFlushesTheCheckoutOnce) {
  SKIP_WITHOUT_SANDBOX();
  if (!HaveStrace()) GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  Device d = CutDevice();
  d.Setup("cp -a /home /run/pristine-home && mv /run/pristine-home /run/pristine\n");
  d.After(TraceFirstRun());
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  const std::string staging = "/home/.printer_hw.clone-X/printer_hw";
  std::vector<std::string> others;
  std::map<std::string, int> fsyncs, writebacks;
  for (const std::string& line : Lines(testutil::Content(r, "/root/syncs"))) {
    size_t blank = line.find(' ');
    std::string call = line.substr(0, blank), path = line.substr(blank + 1);
    if (path.rfind(staging, 0) != 0) {
      others.push_back(line);
      continue;
    }
    std::string rel = path.substr(staging.size());
    if (call == "fsync") {
      ++fsyncs[rel];
    } else if (call == testutil::TracedCallName("sync_file_range")) {
      ++writebacks[rel];
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_EQ(others, (std::vector<std::string>{
                        "fsync /home/pi/.printer.cfg.tmp-X",
                        "fsync /home/pi",
                        "fsync /home/pi",
                        "fsync /home/pi/.octoprint/config.yaml.backup",
                        "fsync /home/pi/.octoprint/.config.yaml.tmp-X",
                        "fsync /home/pi/.octoprint",
                    }));
  // Every entry of the checkout as it stands after the run, flushed once;
  // the regular files' write-back started once before.
  std::map<std::string, int> want_fsyncs, want_writebacks;
  const std::string hw = "/home/pi/printer_hw";
  for (const auto& [path, e] : r.tree) {
    if (path != hw && path.rfind(hw + "/", 0) != 0) continue;
    if (e.type == 'l') continue;
    want_fsyncs[path.substr(hw.size())] = 1;
    if (e.type == 'f') want_writebacks[path.substr(hw.size())] = 1;
  }
  ASSERT_GT(want_writebacks.count("/hardware.cfg"), 0u);
  ASSERT_GT(want_fsyncs.count("/.git/objects"), 0u);
  EXPECT_EQ(fsyncs, want_fsyncs);
  EXPECT_EQ(writebacks, want_writebacks);
}

bool HaveCrashFs() {
  return system("/usr/bin/python3 -c 'import pyfuse3' >/dev/null 2>&1") == 0 &&
         access("/dev/fuse", R_OK | W_OK) == 0;
}

// Parsed "points" lines of crashfs.py explore: phase, point, operation,
// verdict.
struct Point {
  std::string phase, op, verdict;
  int n = 0;
};

std::vector<Point> Points(const std::string& text) {
  std::vector<Point> out;
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> f = testutil::TabFields(line);
    if (f.size() != 4) {
      ADD_FAILURE() << "bad line: " << line;
      continue;
    }
    out.push_back({f[0], f[2], f[3], std::stoi(f[1])});
  }
  return out;
}

// A first run (clone included) and a re-run, each cut after its N-th
// operation on /home for a dense sample of N: every 8th, every flush and
// every rename (CRASH_EVERY=1 takes every N); after every cut the files are
// old or complete, and a normal run from there ends as an uncut one does.
TEST(PowerCutTest, EveryCutLeavesFilesOldOrCompleteAndTheNextRunFinishes) {
  SKIP_WITHOUT_SANDBOX();
  if (!HaveCrashFs()) {
    GTEST_SKIP() << "needs python3-pyfuse3 (scripts/packages/e2e.txt) and /dev/fuse";
  }
  Device d = CutDevice();
  std::string script = testutil::ReadText(testutil::SourceDir() + "/internal/testutil/crashfs.py");
  ASSERT_FALSE(script.empty());
  d.WorkFile("crashfs.py", script, 0755);
  d.Setup("cp -a /home /run/pristine-home && mv /run/pristine-home /run/pristine\n");
  const char* every = getenv("CRASH_EVERY");
  d.After(std::string("mkdir -p /root/crash\n") +
          "/usr/bin/python3 crashfs.py explore --installer \"$SANDBOX_COMMAND\" --workdir \"$PWD\" "
          "--pristine /run/pristine --mount /home --scratch /run/crash --results /root/crash "
          "--every " +
          (every ? every : "8") + "\n");
  d.Timeout(900);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  ASSERT_NE(r.Find("/root/crash/summary"), nullptr) << r.sandbox_log;
  ASSERT_NE(r.Find("/home/pi/.octoprint/config.yaml"), nullptr);
  // The uncut runs on the crash file system did what they do on any other.
  EXPECT_EQ(testutil::Content(r, "/root/crash/first/pi/printer.cfg"),
            d.Find("/home/pi/.setup/cfg/home/pi/printer.cfg")->content);
  EXPECT_EQ(testutil::Content(r, "/root/crash/first/pi/.octoprint/config.yaml"),
            testutil::Content(r, "/home/pi/.octoprint/config.yaml"));
  EXPECT_EQ(testutil::Content(r, "/root/crash/first/pi/.octoprint/config.yaml.backup"),
            d.Find("/home/pi/.octoprint/config.yaml")->content);
  EXPECT_EQ(testutil::Content(r, "/root/crash/first/pi/printer_hw/hardware.cfg"),
            d.hw().at("kv1-mini").at("hardware.cfg"));
  std::vector<Point> points = Points(testutil::Content(r, "/root/crash/points"));
  std::set<std::string> phases, ops;
  for (const Point& p : points) {
    phases.insert(p.phase);
    ops.insert(p.op.substr(0, p.op.find(' ')));
    EXPECT_EQ(p.verdict, "ok") << p.phase << " cut after " << p.n << " (" << p.op << ")";
  }
  EXPECT_EQ(phases, (std::set<std::string>{"first", "rerun"}));
  // The cuts fell on the checkout, the backup and the saves alike.
  for (const char* op : {"create", "write", "fsync", "fsyncdir", "rename", "mkdir"}) {
    EXPECT_EQ(ops.count(op), 1u) << op;
  }
  std::cout << testutil::Content(r, "/root/crash/summary");
}

}  // namespace
