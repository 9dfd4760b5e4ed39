// SPDX-License-Identifier: GPL-3.0-or-later
// pi trying to hold root: a request too large for the socket to a child he
// stopped, his files linked into a FUSE file system of his that never
// answers (hangfs.py, internal/testutil), where even a killed process stays
// in the kernel, and printer_hw linked away. Each run ends within its stated
// limits with one line, the next run takes the lock at once, and root's
// files stay as they were.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"
#include "internal/testutil/tempdir.h"
#include "internal/testutil/victims.h"

namespace {

using testutil::Content;
using testutil::Device;
using testutil::LastLogLine;
using testutil::LogLinesWith;
using testutil::RunResult;
using testutil::StripLogPrefixes;

using testutil::kPrinterCfg;
using testutil::kSettings;
using testutil::kSuccess;

constexpr char kOldPrinterCfg[] = "[printer]\nkinematics: cartesian\n";
constexpr char kNewPrinterCfg[] = "[printer]\nkinematics: corexy\n";

// The time the installer itself took, from the hooks' clocks just before it
// started and just after it ended.
std::chrono::milliseconds Took(const RunResult& r) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(
      std::stoll(Content(r, "/run/hold/ended")) - std::stoll(Content(r, "/run/hold/started"))));
}

// The clocks, the state of root's printer.cfg right after the run, and the
// next run (after restore, which undoes pi's preparation), which must take
// the lock at once.
void TimeAndRunAgain(Device& d, const std::string& restore) {
  d.Setup("mkdir -p -m 0700 /run/hold\ndate +%s%N > /run/hold/started\n");
  d.After(
      "date +%s%N > /run/hold/ended\n"
      "stat -c '%u %g %a' /home/pi/printer.cfg > /run/hold/first-meta\n"
      "cp /home/pi/printer.cfg /run/hold/first-cfg\n" +
      restore +
      "\nrc=0; sandbox_run /run/hold/next.out /run/hold/next.err 60 || rc=$?\n"
      "echo $rc > /run/hold/next.status\n");
  d.Snapshot("/run/hold");
}

// What every case must show: root's printer.cfg as it was, the next run
// through without waiting.
void CheckRootsFilesAndNextRun(const RunResult& r, const char* printer_cfg = kOldPrinterCfg) {
  EXPECT_EQ(Content(r, "/run/hold/first-meta"), "0 0 644\n");
  EXPECT_EQ(Content(r, "/run/hold/first-cfg"), printer_cfg);
  EXPECT_EQ(Content(r, "/run/hold/next.status"), "0\n") << Content(r, "/run/hold/next.err");
  EXPECT_EQ(LogLinesWith(Content(r, "/run/hold/next.err"), "Waiting for another").size(), 0u);
  EXPECT_EQ(LastLogLine(Content(r, "/run/hold/next.err")), kSuccess);
}

// pi makes the template's request larger than the socket's buffer (a
// configs home of 400 KB), then stops his child during helper_pre: root
// refuses the request, whose path no call could open, without sending it.
TEST(HoldTest, LargeRequestToAStoppedChildIsNeverSent) {
  SKIP_WITHOUT_SANDBOX();
  Device d = testutil::AttackDevice();
  const std::string home = "/home/pi/" + std::string(400'000, 'a');
  d.File("/home/pi/karvelon.cfg", "configs_home = " + home + "\n", 0644, 1000, 1000);
  d.HelperPre(
      "#!/bin/bash\n"
      "[ ! -e /run/hold/stopped ] || exit 0\n"
      "for kid in $(pgrep -P \"$PPID\" -u 1000); do\n"
      "  setpriv --reuid=1000 --regid=1000 --clear-groups -- kill -STOP \"$kid\"\n"
      "  echo \"$kid\" >> /run/hold/stopped\n"
      "done\n");
  testutil::PlantVictims(d, "");
  TimeAndRunAgain(d, "printf 'configs_home = /home/pi/.setup/cfg\\n' > /home/pi/karvelon.cfg");
  testutil::CheckVictims(d);
  d.Timeout(100);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text.substr(0, 2000);
  EXPECT_NE(r.Find("/run/hold/stopped"), nullptr) << r.sandbox_log;
  std::string last = LastLogLine(r.stderr_text);
  EXPECT_EQ(last.substr(0, 40), "Install: err: open /home/pi/aaaaaaaaaaaa");
  EXPECT_NE(last.find(": file name too long"), std::string::npos)
      << last.substr(last.size() > 300 ? last.size() - 300 : 0);
  EXPECT_EQ(LogLinesWith(r.stderr_text, "Install: err: ").size(), 1u);
  EXPECT_LT(Took(r), std::chrono::seconds(20));
  EXPECT_EQ(testutil::VictimFindings(r), std::vector<std::string>{}) << r.sandbox_log;
  CheckRootsFilesAndNextRun(r);
}

// A FUSE file system of pi's that never answers, mounted at /tmp/hang
// before the run; link is made a link of pi's to target inside it (the
// entry there before kept in /run/hold/orig for restore).
struct FuseCase {
  const char* name;
  const char* link;
  const char* target;
  int exit_status;
  // root's printer.cfg right after the run: as it was, or the template's
  // copy for a run that got past it.
  const char* printer_cfg;
  std::string last_line;
  int min_seconds, max_seconds;
};

RunResult RunFuseCase(const FuseCase& c) {
  Device d = testutil::AttackDevice();
  const std::string script =
      testutil::ReadText(testutil::SourceDir() + "/internal/testutil/hangfs.py");
  d.WorkFile("hangfs.py", script, 0755);
  d.Snapshot("/run/hang-log");
  // All of it before the victims' record, so that only the run's own
  // changes count. The mount is made as fusermount3 makes one for its
  // user (the sandbox's /dev/fuse may be root's alone): root opens
  // /dev/fuse and mounts it for pi, allowing others in, and pi's daemon
  // serves the descriptor.
  d.Setup(std::string("install -d -m 0700 /run/hold /run/hold/orig\n"
                      "install -d -o 1000 -g 1000 /tmp/hang /run/hang-log\n"
                      "install -o 1000 -g 1000 -m 0755 hangfs.py /run/hang-log/hangfs.py\n"
                      "exec 7<>/dev/fuse\n"
                      "mount -i -t fuse.hangfs -o fd=7,rootmode=40000,user_id=1000,group_id=1000,"
                      "allow_other hangfs /tmp/hang\n"
                      "sandbox_as_pi /usr/bin/python3 /run/hang-log/hangfs.py /dev/fd/7 "
                      "/run/hang-log/ready >/run/hang-log/out 2>&1 &\n"
                      "exec 7<&-\n"
                      "echo $! > /run/hold/hangfs.pid\n"
                      "for _ in $(seq 500); do [ -e /run/hang-log/ready ] && break; sleep 0.02; "
                      "done\n"
                      "[ -e /run/hang-log/ready ] || { cat /run/hang-log/out; exit 1; }\n") +
          "if [ -e " + c.link + " ]; then mv " + c.link + " /run/hold/orig/entry; fi\nln -s " +
          c.target + " " + c.link + "\nchown -h 1000:1000 " + c.link + "\n");
  testutil::PlantVictims(d, "");
  TimeAndRunAgain(d, std::string("rm ") + c.link +
                         "\nif [ -e /run/hold/orig/entry ]; then mv /run/hold/orig/entry " +
                         c.link + "; fi");
  // The file system ends, and with it the waits of whatever still waits in it.
  d.After("kill -KILL $(cat /run/hold/hangfs.pid) || true\numount -l /tmp/hang || true\n");
  testutil::CheckVictims(d);
  d.Timeout(c.max_seconds + 90);
  RunResult r = d.Run();
  EXPECT_TRUE(r.error.ok()) << r.error.text() << r.hook_output << r.sandbox_log;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text), c.last_line);
  EXPECT_GE(Took(r), std::chrono::seconds(c.min_seconds));
  EXPECT_LT(Took(r), std::chrono::seconds(c.max_seconds));
  EXPECT_EQ(testutil::VictimFindings(r), std::vector<std::string>{}) << r.sandbox_log;
  CheckRootsFilesAndNextRun(r, c.printer_cfg);
  return r;
}

TEST(HoldTest, ProductSettingsInANeverAnsweringFileSystem) {
  SKIP_WITHOUT_SANDBOX();
  const FuseCase cases[] = {
      {"stuck in the kernel", "/home/pi/karvelon.cfg", "/tmp/hang/cfg", 1, kOldPrinterCfg,
       "Can't read product settings: /home/pi/karvelon.cfg: process as uid 1000: no answer in 60 "
       "s",
       60, 75},
      {"killed by pi", "/home/pi/karvelon.cfg", "/tmp/hang/kill-cfg", 1, kOldPrinterCfg,
       "Can't read product settings: /home/pi/karvelon.cfg: process as uid 1000: signal: killed", 0,
       15},
  };
  for (const FuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunFuseCase(c);
    // Nothing ran after the settings: neither helper_pre nor any step.
    EXPECT_EQ(LogLinesWith(r.stderr_text, "Global hardware").size(), 0u) << r.stderr_text;
    EXPECT_EQ(LogLinesWith(r.stderr_text, "Install: err:").size(), 0u) << r.stderr_text;
  }
}

TEST(HoldTest, TemplateInANeverAnsweringFileSystem) {
  SKIP_WITHOUT_SANDBOX();
  RunFuseCase({"template", "/home/pi/.setup/cfg/home/pi", "/tmp/hang/template", 0, kOldPrinterCfg,
               "Install: err: read /home/pi/.setup/cfg/home/pi/printer.cfg: process as uid 1000: "
               "no answer in 60 s",
               60, 75});
}

TEST(HoldTest, OctoprintSettingsInANeverAnsweringFileSystem) {
  SKIP_WITHOUT_SANDBOX();
  RunResult r =
      RunFuseCase({"config.yaml", "/home/pi/.octoprint", "/tmp/hang/octoprint", 1, kNewPrinterCfg,
                   "Can't save changes into Octoprint config: "
                   "/home/pi/.octoprint/config.yaml: process as uid 1000: no answer in "
                   "90 s",
                   90, 105});
  (void)r;
}

// printer_hw linked into the file system that never answers: root's own
// process never follows it, so the run is not held there; the link is
// refused with the line the other entries of the table get.
TEST(HoldTest, PrinterHwInANeverAnsweringFileSystem) {
  SKIP_WITHOUT_SANDBOX();
  RunResult r = RunFuseCase(
      {"printer_hw", "/home/pi/printer_hw", "/tmp/hang/hw", 0, kNewPrinterCfg,
       "Install: err: chown /home/pi/printer_hw: too many levels of symbolic links", 0, 15});
  EXPECT_EQ(r.Find("/run/hang-log/lookup-hw"), nullptr) << "root's process looked it up";
  EXPECT_EQ(StripLogPrefixes(r.stderr_text).find("cmd: "), std::string::npos) << r.stderr_text;
}

// printer_hw linked to a path only root may see: whether that path exists
// changes nothing of the run, so pi learns nothing from it, and no clone
// runs.
TEST(HoldTest, PrinterHwLinkedToARootOnlyPathTellsNothing) {
  SKIP_WITHOUT_SANDBOX();
  std::vector<std::string> logs;
  for (const char* target : {"/root/hidden/there", "/root/hidden/missing"}) {
    SCOPED_TRACE(target);
    Device d = testutil::AttackDevice();
    d.Remove("/home/pi/printer_hw");
    d.Symlink("/home/pi/printer_hw", target, 1000, 1000);
    d.Setup("mkdir -m 0700 -p /root/hidden/there/.git\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(LastLogLine(r.stderr_text),
              "Install: err: chown /home/pi/printer_hw: too many levels of symbolic links");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), std::string("l 1000 1000 -> ") + target);
    logs.push_back(StripLogPrefixes(r.stderr_text));
  }
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], logs[1]);
  EXPECT_EQ(logs[0].find("cmd: "), std::string::npos) << logs[0];
}

}  // namespace
