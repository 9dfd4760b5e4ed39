// SPDX-License-Identifier: GPL-3.0-or-later
// The boundary between root and pi drawn by process: pi's files are read,
// parsed and written by the run's one child that is pi for good (and the
// programs it starts), and the installer's own process never takes on pi's
// ids. Shown on whole runs in the sandbox:
// pi signalling the installer through whole runs (never delivered), the
// id-changing calls of a whole run under strace, and pi stopping or killing
// his own child, during its work or between two requests (a bounded wait,
// one line, the lock released).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/sys.h"
#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"
#include "internal/testutil/victims.h"

namespace {

using testutil::Content;
using testutil::Device;
using testutil::LastLogLine;
using testutil::Lines;
using testutil::LogLinesWith;
using testutil::RunResult;
using testutil::TracedCallName;

using testutil::kNewSettings;
using testutil::kOldSettings;
using testutil::kSettings;
using testutil::kSuccess;

constexpr int kRuns = 120;
constexpr int kSeconds = 45;

// The attacker, run as pi: signal.pl SIG PIDFILE STOP COUNT sends SIG, as
// fast as it can, to the pid that PIDFILE names (the installer of the
// current run), until the file STOP exists; it writes to COUNT how many
// signals it sent and how many the kernel delivered.
constexpr char kAttacker[] = R"pl(use strict;
use warnings;
my ($sig, $pidfile, $stop, $count) = @ARGV;
my ($sent, $delivered) = (0, 0);
open(my $ready, '>', "$stop.ready") or die; close $ready;
until (-e $stop) {
  my $pid;
  if (open(my $f, '<', $pidfile)) { $pid = <$f>; close $f; }
  if (!defined $pid || $pid !~ /^(\d+)$/) { select(undef, undef, undef, 0.001); next; }
  $pid = $1;
  for (1 .. 200) {
    $sent++;
    $delivered++ if kill($sig, $pid);
  }
}
open(my $out, '>', $count) or die; print $out "$sent $delivered\n"; close $out;
)pl";

// signal_runs SIG RUNS SECONDS: the installer run RUNS times (or for
// SECONDS), each run given 20 s, while the attacker signals it; one line of
// figures.
constexpr char kSignalRuns[] = R"sh(signal_runs() {
  local sig=$1 runs=$2 seconds=$3 n=0 ok=0 other=0 rc pid watchdog start=$SECONDS
  # The pid file is root's; the attacker's own files are pi's.
  mkdir -m 0755 /run/attack
  mkdir -m 0755 /tmp/attack
  chown 1000:1000 /tmp/attack
  cat >/run/attack/signal.pl <<'PERL'
@ATTACKER@
PERL
  sandbox_as_pi perl /run/attack/signal.pl "$sig" /run/attack/pid /tmp/attack/stop /tmp/attack/count &
  local attacker=$!
  while [ ! -e /tmp/attack/stop.ready ]; do sleep 0.01; done
  while [ "$n" -lt "$runs" ] && [ $((SECONDS - start)) -lt "$seconds" ]; do
    n=$((n + 1))
    cp /root/old.yaml /home/pi/.octoprint/config.yaml
    "$SANDBOX_COMMAND" </dev/null >/dev/null 2>/root/signal.err &
    pid=$!
    echo "$pid" >/run/attack/pid
    (sleep 20 && kill -KILL "$pid") >/dev/null 2>&1 &
    watchdog=$!
    rc=0
    wait "$pid" || rc=$?
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
    rm -f /run/attack/pid
    if [ "$rc" -eq 0 ] && tail -n 1 /root/signal.err | grep -q 'Changed port in Octoprint config to: /tmp/printer$' &&
      cmp -s /home/pi/.octoprint/config.yaml /root/new.yaml; then
      ok=$((ok + 1))
    else
      other=$((other + 1))
      [ "$other" -gt 3 ] || echo "signal: run $n ended with status $rc: $(tail -n 1 /root/signal.err)"
    fi
  done
  touch /tmp/attack/stop
  wait "$attacker" || true
  echo "signal: runs $n ok $ok other $other sent_delivered $(cat /tmp/attack/count)"
  rm -rf /run/attack /tmp/attack
}
)sh";

TEST(SeparationTest, PiCannotStopOrKillTheInstaller) {
  SKIP_WITHOUT_SANDBOX();
  for (const char* sig : {"STOP", "KILL"}) {
    SCOPED_TRACE(sig);
    Device d = testutil::AttackDevice();
    d.Setup("cp -a /home/pi/.octoprint/config.yaml /root/old.yaml\n");
    std::string runs = kSignalRuns;
    const std::string placeholder = "@ATTACKER@";
    runs.replace(runs.find(placeholder), placeholder.size(), kAttacker);
    d.After("cp /home/pi/.octoprint/config.yaml /root/new.yaml\n" + runs + "signal_runs " + sig +
            " " + std::to_string(kRuns) + " " + std::to_string(testutil::ScaledSeconds(kSeconds)) +
            "\n");
    // The sandbox's bound (the command's time and a minute) grows with the
    // loop's.
    d.Timeout(30 + testutil::ScaledSeconds(kSeconds) - kSeconds);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
    int runs_done = -1, ok = -1, other = -1;
    long sent = -1, delivered = -1;
    std::string details;
    for (const std::string& line : Lines(r.hook_output)) {
      if (std::sscanf(line.c_str(), "signal: runs %d ok %d other %d sent_delivered %ld %ld",
                      &runs_done, &ok, &other, &sent, &delivered) == 5) {
        continue;
      }
      details += line + "\n";
    }
    std::cout << "SIG" << sig << ": " << runs_done << " runs (" << ok << " ran through), " << sent
              << " signals sent by pi, " << delivered << " delivered\n";
    ::testing::Test::RecordProperty(std::string("runs_") + sig, runs_done);
    ::testing::Test::RecordProperty(std::string("signals_sent_") + sig, static_cast<int>(sent));
    EXPECT_GE(runs_done, 100) << r.hook_output << r.sandbox_log;
    EXPECT_EQ(ok, runs_done) << details;
    EXPECT_EQ(other, 0) << details;
    EXPECT_GT(sent, 0);
    EXPECT_EQ(delivered, 0);
  }
}

// The id-changing calls of a whole run, every process of it followed: none
// in the installer's own process; in pi's one child of the run, which reads
// the product settings, the template and OctoPrint's settings, pi's own
// groups as the system lists them (none of root's), then uid and gid 1000 in
// all three slots, checked, no new privileges, no core, the address space
// limited.
TEST(SeparationTest, OnlyPisChildrenChangeIdsAndForGood) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = testutil::AttackDevice();
  d.Snapshot("/root");
  d.Setup(testutil::kPiAccount);
  d.After(
      "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
      "rc=0\nstrace -f -qq -o /root/ids.trace -e trace=%creds,prctl,prlimit64,setrlimit,openat "
      "\"$SANDBOX_COMMAND\" >/dev/null 2>/root/ids.err || rc=$?\necho $rc >/root/ids.status\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(Content(r, "/root/ids.status"), "0\n") << Content(r, "/root/ids.err");
  EXPECT_EQ(LastLogLine(Content(r, "/root/ids.err")), kSuccess);
  std::map<std::string, std::vector<std::string>> calls;
  std::string installer;
  // A call that another process's call cut in two ("NAME(ARGS <unfinished
  // ...>", then "<... NAME resumed>REST") is put together again: pi's child
  // sets itself up while the installer reads its own settings.
  std::map<std::string, std::string> unfinished;
  const std::string cut = " <unfinished ...>", resumed = " resumed>";
  for (const std::string& line : Lines(Content(r, "/root/ids.trace"))) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string pid = line.substr(0, blank);
    // strace pads the result to a column; one blank is kept.
    std::string call;
    for (char ch : line.substr(line.find_first_not_of(' ', blank))) {
      if (ch != ' ' || call.empty() || call.back() != ' ') call.push_back(ch);
    }
    if (installer.empty()) installer = pid;
    if (call.rfind("---", 0) == 0 || call.rfind("+++", 0) == 0) continue;
    if (call.size() > cut.size() && call.compare(call.size() - cut.size(), cut.size(), cut) == 0) {
      unfinished[pid] = call.substr(0, call.size() - cut.size());
      continue;
    }
    if (size_t at = call.find(resumed);
        call.rfind("<... ", 0) == 0 && at != std::string::npos && unfinished.count(pid) != 0) {
      call = unfinished[pid] + call.substr(at + resumed.size());
      unfinished.erase(pid);
    }
    calls[pid].push_back(call);
  }
  ASSERT_FALSE(installer.empty());
  auto is_change = [](const std::string& call) {
    return call.rfind("set", 0) == 0 || call.rfind("capset", 0) == 0;
  };
  for (const std::string& call : calls[installer]) {
    EXPECT_FALSE(is_change(call)) << "in the installer's own process: " << call;
    // Nothing of pi's settings is opened there.
    EXPECT_EQ(call.find("\"/home/pi/.octoprint/config.yaml\""), std::string::npos) << call;
    EXPECT_EQ(call.find("\"/home/pi/karvelon.cfg\""), std::string::npos) << call;
  }
  // Each child that took pi's ids, in the order it made its calls.
  const std::vector<std::string> drop = {
      TracedCallName("setgroups") + "(2, [1000, 27]) = 0",
      TracedCallName("setresgid") + "(1000, 1000, 1000) = 0",
      TracedCallName("setresuid") + "(1000, 1000, 1000) = 0",
      TracedCallName("getresuid") + "([1000], [1000], [1000]) = 0",
      TracedCallName("getresgid") + "([1000], [1000], [1000]) = 0",
      TracedCallName("getgroups") + "(0, NULL) = 2",
      "prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) = 0",
      "prlimit64(0, RLIMIT_CORE, {rlim_cur=0, rlim_max=0}, NULL) = 0",
      "prctl(PR_SET_DUMPABLE, SUID_DUMP_DISABLE) = 0",
  };
  std::vector<std::string> opened_as_pi;
  int children = 0;
  for (const auto& [pid, own] : calls) {
    if (pid == installer) continue;
    size_t first = 0;
    while (first < own.size() && !is_change(own[first])) ++first;
    // A program the run started, or a child of the run's own changing
    // nothing.
    if (first == own.size() || own[first].rfind(TracedCallName("setgroups") + "(", 0) != 0) {
      continue;
    }
    ++children;
    SCOPED_TRACE("child " + pid);
    // In this order; an emulator's own calls may come between them.
    size_t at = first;
    for (const std::string& want : drop) {
      while (at < own.size() && own[at] != want) {
        EXPECT_FALSE(is_change(own[at])) << own[at] << " before " << want;
        ++at;
      }
      EXPECT_LT(at, own.size()) << want;
      if (at < own.size()) ++at;
    }
    std::string limit;
    for (size_t k = at; k < own.size(); ++k) {
      EXPECT_FALSE(is_change(own[k])) << own[k];
      if (own[k].find("RLIMIT_AS, {") != std::string::npos && limit.empty()) limit = own[k];
      size_t quote = own[k].find('"');
      if (own[k].rfind("openat(", 0) == 0 && quote != std::string::npos) {
        opened_as_pi.push_back(own[k].substr(quote + 1, own[k].find('"', quote + 1) - quote - 1));
      }
    }
    // An emulator keeps the limit of the guest's address space to itself;
    // a build with the address sanitizer sets none.
    if (testutil::InstallerLauncher().empty() && !lib::kAddressSanitizer) {
      EXPECT_NE(limit.find("RLIMIT_AS, {rlim_cur=393216*1024, rlim_max=393216*1024}"),
                std::string::npos)
          << limit;
    }
  }
  EXPECT_EQ(children, 1) << Content(r, "/root/ids.trace");
  for (const char* path : {"/home/pi/karvelon.cfg", "/home/pi/.setup/cfg/home/pi/printer.cfg",
                           "/home/pi/.octoprint/config.yaml"}) {
    bool seen = false;
    for (const std::string& p : opened_as_pi) seen = seen || p == path;
    EXPECT_TRUE(seen) << path << " is not opened by a child of pi's";
  }
}

// pi stops or kills the child that does the settings step (here the
// backup's copy does it to the process that started it): the installer
// waits a bounded time, says what happened in one line and ends with the
// step's status; the settings stay, and the next run takes the lock at once.
TEST(SeparationTest, PiStoppingOrKillingHisChildCostsTheInstallerNothing) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* sig;
    const char* line;
    int min_seconds, max_seconds;
  } cases[] = {
      {"KILL",
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: process as uid "
       "1000: signal: killed",
       0, 30},
      {"STOP",
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: process as uid "
       "1000: no answer in 90 s",
       85, 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sig);
    Device d = testutil::AttackDevice();
    d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
    d.Snapshot("/root");
    d.Setup(std::string("mkdir -p /root/bin\nprintf '#!/bin/sh\\nkill -") + c.sig +
            " $PPID\\nexec /bin/cp \"$@\"\\n' > /root/bin/cp\n"
            "chmod 0755 /root /root/bin /root/bin/cp\n");
    d.Env("PATH", "/root/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    // The next run, with the ordinary cp: the lock is free.
    d.After(
        "[ -e /root/post-ran ] || touch /root/post-not-run\n"
        "rc=0; PATH=/usr/sbin:/usr/bin:/sbin:/bin \"$SANDBOX_COMMAND\" >/dev/null "
        "2>/root/next.err || rc=$?\necho $rc >/root/next.status\n");
    d.Timeout(150);
    auto start = std::chrono::steady_clock::now();
    RunResult r = d.Run();
    auto took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1) << r.stderr_text;
    EXPECT_EQ(LastLogLine(r.stderr_text), c.line);
    EXPECT_EQ(LogLinesWith(r.stderr_text, "Can't ").size(), 1u) << r.stderr_text;
    EXPECT_NE(r.Find("/root/post-not-run"), nullptr);
    EXPECT_GE(took.count(), c.min_seconds);
    EXPECT_LT(took.count(), c.max_seconds);
    EXPECT_EQ(Content(r, "/root/next.status"), "0\n") << Content(r, "/root/next.err");
    EXPECT_EQ(LogLinesWith(Content(r, "/root/next.err"), "Waiting for another").size(), 0u);
    EXPECT_EQ(LastLogLine(Content(r, "/root/next.err")), kSuccess);
    EXPECT_EQ(Content(r, kSettings), kNewSettings);
    EXPECT_EQ(Content(r, std::string(kSettings) + ".backup"), kOldSettings);
  }
}

// pi kills his child of the run after it has answered for the product
// settings (during the pre-script, as pi): the template's request then fails
// with one line, the run ends as a failed step of the path table does, with
// the settings untouched, and the next run, with a new child, goes through.
TEST(SeparationTest, PiKillingHisChildBetweenRequestsFailsTheNextOne) {
  SKIP_WITHOUT_SANDBOX();
  Device d = testutil::AttackDevice();
  d.Snapshot("/root");
  // The pre-script's parent is the installer; its one child of pi's is
  // there, idle, between the settings and the template.
  d.HelperPre(
      "#!/bin/bash\n"
      "[ ! -e /root/once ] || exit 0\n"
      "touch /root/once\n"
      "kids=$(pgrep -P \"$PPID\" -u 1000)\n"
      "echo \"$kids\" | grep -c . > /root/pi-children\n"
      "for kid in $kids; do\n"
      "  setpriv --reuid=1000 --regid=1000 --clear-groups -- kill -KILL \"$kid\"\n"
      "done\n");
  d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
  d.After(
      "[ -e /root/post-ran ] || touch /root/post-not-run\n"
      "cp /home/pi/.octoprint/config.yaml /root/settings-left\n"
      "[ -e /home/pi/.octoprint/config.yaml.backup ] || touch /root/no-backup\n"
      "rc=0; \"$SANDBOX_COMMAND\" >/dev/null 2>/root/next.err || rc=$?\n"
      "echo $rc >/root/next.status\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(Content(r, "/root/pi-children"), "1\n");
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text),
            "Install: err: read /home/pi/.setup/cfg/home/pi/printer.cfg: process as uid 1000: "
            "signal: killed");
  EXPECT_EQ(LogLinesWith(r.stderr_text, "Install: err: ").size(), 1u) << r.stderr_text;
  EXPECT_EQ(LogLinesWith(r.stderr_text, "Octoprint").size(), 0u) << r.stderr_text;
  EXPECT_NE(r.Find("/root/post-not-run"), nullptr);
  EXPECT_EQ(Content(r, "/root/settings-left"), kOldSettings);
  EXPECT_NE(r.Find("/root/no-backup"), nullptr);
  EXPECT_EQ(Content(r, "/root/next.status"), "0\n") << Content(r, "/root/next.err");
  EXPECT_EQ(LogLinesWith(Content(r, "/root/next.err"), "Waiting for another").size(), 0u);
  EXPECT_EQ(LastLogLine(Content(r, "/root/next.err")), kSuccess);
  EXPECT_EQ(Content(r, kSettings), kNewSettings);
}

// The programs that root starts while pi's child of the run exists, with
// its request socket and its answer pipe in root's hands, inherit their
// standard three descriptors alone: neither that channel nor the lock
// reaches a program that could hand it on, or talk to pi's child as root
// would. helper_pre runs while the child waits for its next request, the
// clone's shell and git while it waits for the last, helper_post once it has
// ended. Each lists its own descriptors; a script's bash holds the script
// itself at 255, closed on exec, and the git in front of the real one lists
// its shell's (its parent's) too.
TEST(SeparationTest, StartedProgramsInheritOnlyTheStandardDescriptors) {
  SKIP_WITHOUT_SANDBOX();
  // list PID FILE: the descriptors of process PID, numbers on one line,
  // appended to FILE. ls alone reads them, while the shell holds no pipe of
  // a pipeline of its own.
  const std::string list =
      "#!/bin/bash\n"
      "list() {\n"
      "  ls \"/proc/$1/fd\" >/root/fds.list\n"
      "  sort -n /root/fds.list | paste -sd ' ' >>\"$2\"\n"
      "}\n";
  Device d = testutil::StandardDevice();
  d.HelperPre(list + "list $$ /root/fds-helper_pre\n");
  d.HelperPost(list + "list $$ /root/fds-helper_post\ntouch /root/post-ran\n");
  d.File("/root/bin/git",
         list + "list $$ /root/fds-git\nlist $PPID /root/fds-bash\nexec /usr/bin/git \"$@\"\n",
         0755);
  d.Env("PATH", "/root/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text), kSuccess);
  EXPECT_NE(r.Find("/root/post-ran"), nullptr);
  // git runs twice: the clone, and the setting in the checkout.
  struct Case {
    const char* program;
    const char* want;
  } cases[] = {
      {"helper_pre", "0 1 2 255\n"},
      {"bash", "0 1 2\n0 1 2\n"},
      {"git", "0 1 2 255\n0 1 2 255\n"},
      {"helper_post", "0 1 2 255\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Content(r, std::string("/root/fds-") + c.program), c.want) << c.program;
  }
}

}  // namespace
