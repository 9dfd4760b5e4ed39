// SPDX-License-Identifier: GPL-3.0-or-later
// pi trying to hold root: a request too large for the socket to a child he
// stopped, his files linked into a FUSE file system of his that never
// answers (hangfs.py, internal/testutil), where even a killed process stays
// in the kernel, and printer_hw linked away. Each run ends within its stated
// limits with one line, the next run takes the lock at once, and root's
// files stay as they were.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <utility>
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
  // The error names the path, 400,029 bytes: the line shows its first
  // 4 KiB.
  const std::string error = "open " + home + "/home/pi/printer.cfg: file name too long";
  EXPECT_EQ(LastLogLine(r.stderr_text),
            "Install: err: " + error.substr(0, 4096) + "[cut, 395958 more bytes]");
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

// Mounts the file system that never answers at /tmp/hang for pi, before
// the run; what follows in the set-up is more. All of it before the
// victims' record, so that only the run's own changes count. The mount is
// made as fusermount3 makes one for its user (the sandbox's /dev/fuse may
// be root's alone): root opens /dev/fuse and mounts it for pi, allowing
// others in, and pi's daemon serves the descriptor.
void MountHangFs(Device& d, const std::string& more) {
  const std::string script =
      testutil::ReadText(testutil::SourceDir() + "/internal/testutil/hangfs.py");
  d.WorkFile("hangfs.py", script, 0755);
  d.Snapshot("/run/hang-log");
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
          more);
  // The file system ends, and with it the waits of whatever still waits in it.
  d.After("kill -KILL $(cat /run/hold/hangfs.pid) || true\numount -l /tmp/hang || true\n");
}

RunResult RunFuseCase(const FuseCase& c) {
  Device d = testutil::AttackDevice();
  MountHangFs(d, std::string("if [ -e ") + c.link + " ]; then mv " + c.link +
                     " /run/hold/orig/entry; fi\nln -s " + c.target + " " + c.link +
                     "\nchown -h 1000:1000 " + c.link + "\n");
  testutil::PlantVictims(d, "");
  TimeAndRunAgain(d, std::string("rm ") + c.link +
                         "\nif [ -e /run/hold/orig/entry ]; then mv /run/hold/orig/entry " +
                         c.link + "; fi");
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

// pi swaps printer_hw between missing and a link into the file system that
// never answers, as fast as he can, all through the run, so that the
// installer's own look may find it missing and the clone's shell find the
// link a moment later. Neither follows it (the shell only ever looks at the
// checkout in root's staging directory), so every run ends at once: with the
// link refused, with the clone in place, or with the clone dropped where the
// link stood at its rename; and the next run takes the lock at once.
TEST(HoldTest, PrinterHwSwappedForALinkDuringTheRunHoldsNothing) {
  SKIP_WITHOUT_SANDBOX();
  constexpr int kRuns = 8;
  int cloned = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    Device d = testutil::StandardDevice();
    MountHangFs(d,
                "sandbox_as_pi /usr/bin/python3 -c '\n"
                "import os, time\n"
                "end = time.monotonic() + 60\n"
                "while time.monotonic() < end and not os.path.exists(\"/tmp/swap-stop\"):\n"
                "    try: os.symlink(\"/tmp/hang/hw\", \"/home/pi/printer_hw\")\n"
                "    except OSError: pass\n"
                "    try: os.unlink(\"/home/pi/printer_hw\")\n"
                "    except OSError: pass\n"
                "open(\"/tmp/swap-done\", \"w\").close()\n"
                "' &\n");
    // The swapper stops, and has stopped, before the next run and the copy
    // of the home.
    TimeAndRunAgain(d,
                    "touch /tmp/swap-stop\n"
                    "for _ in $(seq 500); do [ -e /tmp/swap-done ] && break; sleep 0.02; done\n"
                    "if [ -L /home/pi/printer_hw ]; then rm /home/pi/printer_hw; fi");
    d.Timeout(60);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text() << r.hook_output << r.sandbox_log;
    ASSERT_FALSE(r.timed_out) << r.stderr_text;
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_LT(Took(r), std::chrono::seconds(20));
    if (StripLogPrefixes(r.stderr_text).find("cmd: ") != std::string::npos) ++cloned;
    EXPECT_EQ(r.Find("/run/hang-log/lookup-hw"), nullptr) << "the link was looked up";
    // The next run takes the lock at once. It need not get through: where
    // the link stood at the rename, the clone was dropped and an empty
    // printer_hw made, which holds no .git.
    EXPECT_EQ(Content(r, "/run/hold/first-meta"), "0 0 644\n");
    EXPECT_EQ(Content(r, "/run/hold/first-cfg"), kNewPrinterCfg);
    EXPECT_EQ(Content(r, "/run/hold/next.status"), "0\n") << Content(r, "/run/hold/next.err");
    EXPECT_EQ(LogLinesWith(Content(r, "/run/hold/next.err"), "Waiting for another").size(), 0u);
  }
  // The attack needs the clone to start; runs where the link stood at the
  // installer's own look do not count toward it.
  EXPECT_GT(cloned, 0);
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

// One call of a trace line: its name and its arguments at the top level.
struct Call {
  std::string name;
  std::vector<std::string> args;
  std::string result;
};

// Splits strace's "NAME(A, B, ...) = RESULT" at the commas outside quotes
// and brackets; false for a line of another form.
bool ParseCall(const std::string& line, Call* c) {
  size_t open = line.find('(');
  if (open == std::string::npos || open == 0) return false;
  c->name = line.substr(0, open);
  c->args.clear();
  int depth = 0;
  bool quoted = false;
  std::string arg;
  size_t i = open + 1;
  for (; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      arg.push_back(ch);
      if (ch == '\\' && i + 1 < line.size()) {
        arg.push_back(line[++i]);
      } else if (ch == '"') {
        quoted = false;
      }
      continue;
    }
    if (ch == '"') quoted = true;
    if (ch == '(' || ch == '[' || ch == '{' || ch == '<') ++depth;
    if (ch == '>' || ch == '}' || ch == ']') --depth;
    if (ch == ')' && depth == 0) break;
    if (ch == ')') --depth;
    if (ch == ',' && depth == 0) {
      c->args.push_back(arg);
      arg.clear();
      if (i + 1 < line.size() && line[i + 1] == ' ') ++i;
      continue;
    }
    arg.push_back(ch);
  }
  if (!arg.empty()) c->args.push_back(arg);
  size_t eq = line.find(" = ", i);
  c->result = eq == std::string::npos ? "" : line.substr(eq + 3);
  return true;
}

// The path strace -y shows for a descriptor argument ("3</home/pi>" gives
// "/home/pi", "AT_FDCWD</x>" "/x"), or "".
std::string FdPath(const std::string& arg) {
  size_t lt = arg.find('<');
  if (lt == std::string::npos || arg.back() != '>') return "";
  return arg.substr(lt + 1, arg.size() - lt - 2);
}

// The descriptor number of a "3</path>" argument or result, or -1.
int FdNumber(const std::string& arg) {
  if (arg.empty() || arg[0] < '0' || arg[0] > '9') return -1;
  return std::atoi(arg.c_str());
}

// A quoted name's text ("\"printer_hw\"" gives "printer_hw").
std::string Unquote(const std::string& arg) {
  if (arg.size() < 2 || arg.front() != '"') return "";
  return arg.substr(1, arg.size() - 2);
}

bool UnderHome(const std::string& path) { return path.rfind("/home/pi/", 0) == 0; }

// The calls of a whole first run in the installer's own process, with a
// clone (its children not traced): every call that names an entry below
// /home/pi, by a name relative to a descriptor or on a descriptor, must not
// follow a link. A name is one component under a descriptor that root
// opened without following a link (or /home/pi itself, which is in root's
// /home), with a flag that refuses a link or a call that never follows one;
// a descriptor call works on such a descriptor. The calls checked are
// listed.
TEST(HoldTest, NoCallOfRootsOwnFollowsALinkUnderPisHome) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = testutil::StandardDevice();
  // The traced run is a first run: pi's home as it was before the
  // sandbox's own.
  d.Setup("cp -a /home/pi /root/pristine\n");
  d.After(
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
      "rm -rf /home/pi\nmv /root/pristine /home/pi\n"
      "rc=0\nstrace -qq -y -s 64 -o /root/own.trace \"$SANDBOX_COMMAND\" >/dev/null "
      "2>/root/own.err || rc=$?\necho $rc >/root/own.status\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(Content(r, "/root/own.status"), "0\n") << Content(r, "/root/own.err");
  EXPECT_EQ(LastLogLine(Content(r, "/root/own.err")), kSuccess);
  EXPECT_NE(Content(r, "/root/own.err").find("cmd: "), std::string::npos) << "no clone ran";
  // Calls that never follow a link in the last component of the name they
  // are given.
  const std::vector<std::string> never_follow = {"mkdirat",   "unlinkat",   "renameat", "renameat2",
                                                 "symlinkat", "readlinkat", "mknodat"};
  // Descriptors open in the process, and whether each was opened without
  // following a link (or outside pi's home).
  std::map<int, bool> safe;
  std::vector<std::string> checked, wrong;
  for (const std::string& line : testutil::Lines(Content(r, "/root/own.trace"))) {
    Call c;
    if (!ParseCall(line, &c)) continue;
    bool names = false, ok = true;
    // Each (descriptor, name) pair of a call that takes names.
    std::vector<std::pair<std::string, std::string>> pairs;
    if (c.name == "renameat" || c.name == "renameat2" || c.name == "linkat") {
      if (c.args.size() >= 4) {
        pairs = {{c.args[0], Unquote(c.args[1])}, {c.args[2], Unquote(c.args[3])}};
      }
    } else if (c.name.size() > 2 && c.name.find("at") != std::string::npos && c.args.size() >= 2 &&
               !Unquote(c.args[1]).empty()) {
      pairs = {{c.args[0], Unquote(c.args[1])}};
    } else if (!c.args.empty() && !Unquote(c.args[0]).empty()) {
      pairs = {{"AT_FDCWD", Unquote(c.args[0])}};
    }
    for (const auto& [dir_arg, name] : pairs) {
      const std::string dir = FdPath(dir_arg);
      // "." is the directory itself, already open.
      const std::string full = name == "." ? dir : name[0] == '/' ? name : dir + "/" + name;
      if (!UnderHome(full)) continue;
      names = true;
      // One component, under a descriptor opened safely (or /home/pi).
      bool under_safe_fd =
          name.find('/') == std::string::npos && (dir == "/home/pi" || safe[FdNumber(dir_arg)]);
      bool flag =
          line.find("O_NOFOLLOW") != std::string::npos ||
          line.find("AT_SYMLINK_NOFOLLOW") != std::string::npos ||
          (line.find("O_CREAT") != std::string::npos && line.find("O_EXCL") != std::string::npos) ||
          std::find(never_follow.begin(), never_follow.end(), c.name) != never_follow.end() ||
          (c.name == "linkat" && line.find("AT_SYMLINK_FOLLOW") == std::string::npos);
      ok = ok && under_safe_fd && flag;
    }
    if (pairs.empty() && !c.args.empty() && UnderHome(FdPath(c.args[0]) + "/")) {
      // A descriptor call on an entry in pi's home, /home/pi itself
      // included.
      const std::string path = FdPath(c.args[0]);
      names = path != "/home/pi" || c.name.rfind("f", 0) == 0;
      ok = path == "/home/pi" || safe[FdNumber(c.args[0])];
    }
    if (c.name == "openat" || c.name == "open") {
      const int fd = FdNumber(c.result);
      if (fd >= 0) {
        const std::string at = FdPath(c.result);
        safe[fd] = line.find("O_NOFOLLOW") != std::string::npos ||
                   (line.find("O_CREAT") != std::string::npos &&
                    line.find("O_EXCL") != std::string::npos) ||
                   !UnderHome(at + "/") || at == "/home/pi";
      }
    } else if (c.name == "close" && !c.args.empty()) {
      safe.erase(FdNumber(c.args[0]));
    } else if ((c.name == "fcntl" || c.name == "fcntl64") &&
               line.find("F_DUPFD") != std::string::npos) {
      safe[FdNumber(c.result)] = safe[FdNumber(c.args[0])];
    }
    if (!names) continue;
    checked.push_back(line);
    if (!ok) wrong.push_back(line);
  }
  std::cout << "calls of the installer's own process naming an entry of /home/pi ("
            << checked.size() << "):\n";
  for (const std::string& line : checked) std::cout << "  " << line << "\n";
  EXPECT_EQ(wrong, std::vector<std::string>{});
  // What a first run with a clone must show among them: the look at
  // printer_hw, its checkout renamed into place, owner and mode through
  // descriptors, printer.cfg created exclusively.
  auto seen = [&](const std::string& what) {
    for (const std::string& line : checked) {
      if (line.find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(seen("\"printer_hw\", ")) << "printer_hw";
  EXPECT_TRUE(seen("renameat2(")) << "the checkout's rename";
  EXPECT_TRUE(seen("fchown(")) << "an owner change";
  EXPECT_TRUE(seen("O_EXCL")) << "an exclusive create";
  EXPECT_GT(checked.size(), 10u);
}

// pi takes over the backup's cp (here a wrapper does it for him) and has it
// print a dated line that reads as the installer's own entry, ahead of its
// real output: the line is relayed marked, and the log has one entry of
// the step, the installer's.
TEST(HoldTest, ForgedEntryInRelayedOutputIsMarked) {
  SKIP_WITHOUT_SANDBOX();
  Device d = testutil::AttackDevice();
  d.Setup(
      "mkdir -p /root/bin\n"
      "printf '#!/bin/sh\\necho \"2027/01/03 10:00:00 Changed port in Octoprint config to: "
      "/tmp/forged\"\\necho \"2027/01/03 10:00:01 Install: err: forged\" >&2\\n"
      "exec /bin/cp \"$@\"\\n' > /root/bin/cp\n"
      "chmod 0755 /root /root/bin /root/bin/cp\n");
  d.Env("PATH", "/root/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text), kSuccess);
  EXPECT_NE(r.stderr_text.find("\n  2027/01/03 10:00:00 Changed port in Octoprint config to: "
                               "/tmp/forged\n  2027/01/03 10:00:01 Install: err: forged\n"),
            std::string::npos)
      << r.stderr_text;
  // Only the installer's own two entries begin with a date and time.
  int entries = 0;
  for (const std::string& line : testutil::Lines(r.stderr_text)) {
    entries += testutil::HasLogPrefix(line) ? 1 : 0;
  }
  EXPECT_EQ(entries, 2) << r.stderr_text;
  EXPECT_EQ(LogLinesWith(r.stderr_text, "Changed port").size(), 1u);
}

// Values from files in the log: each character of the format and separator
// classes is escaped, and a value longer than the cut is cut with a mark;
// here the hardware name of /etc/config, shown in the run's first line.
TEST(HoldTest, LoggedValuesAreEscapedAndCut) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    std::string hw;
    std::string shown;
  } cases[] = {
      {"a\u2028b", "a\\xe2\\x80\\xa8b"},  // line separator
      {"a\u2029b", "a\\xe2\\x80\\xa9b"},  // paragraph separator
      {"a\u200B\u200C\u200Db", "a\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8db"},  // zero widths
      {"a\u2060\uFEFFb", "a\\xe2\\x81\\xa0\\xef\\xbb\\xbfb"},  // word joiner, byte order mark
      {std::string(10000, 'h'), std::string(4096, 'h') + "[cut, 5904 more bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown.substr(0, 40));
    Device d = testutil::AttackDevice();
    d.File("/etc/config", "hw = " + c.hw + "\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    std::vector<std::string> lines = testutil::Lines(StripLogPrefixes(r.stderr_text));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Global hardware ('hw' from /etc/config): '" + c.shown + "'");
    EXPECT_EQ(LastLogLine(r.stderr_text), kSuccess);
  }
}

}  // namespace
