// SPDX-License-Identifier: GPL-3.0-or-later
// Faults injected into whole runs of the real installer in the sandbox: full
// and read-only file systems, a git service that is down, refuses trust or
// breaks off mid-clone, a clone shell killed by a signal, entries of the
// wrong kind in place of the files, and (under strace) an error or a SIGKILL
// at every system call of the settings save. Each run must end with the
// installer's own error line and exit status, and no file may lose its former
// content, owner or mode.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"

namespace {

using testutil::Content;
using testutil::Device;
using testutil::Entry;
using testutil::LastLogLine;
using testutil::Lines;
using testutil::LogLinesWith;
using testutil::Noise;
using testutil::RunResult;
using testutil::TracedCallName;

using testutil::kBackup;
using testutil::kHwCfg;
using testutil::kNewSettings;
using testutil::kOldSettings;
using testutil::kPrinterCfg;
using testutil::kSettings;
using testutil::kSuccess;
using testutil::kTemplate;

// A device with a former printer.cfg and OctoPrint settings that differ from
// what a run writes, a pre-script that succeeds and a post-script that leaves
// a mark in /root. With clone, the hardware directory is missing and the
// service has its repository; otherwise a checkout is in place and no git
// service runs.
Device FaultDevice(bool clone) {
  Device d;
  d.File("/etc/config", "hw = testhw\n");
  d.Dir("/home/pi", 0755, 1000, 1000);
  d.Dir("/home/pi/.setup", 0755, 1000, 1000);
  d.File(kTemplate, "[printer]\nkinematics: corexy\n", 0644, 1000, 1000);
  d.File(kPrinterCfg, "[printer]\nkinematics: cartesian\n# local change\n", 0640, 1000, 1000);
  d.Dir("/home/pi/.octoprint", 0700, 1000, 1000);
  d.File(kSettings, kOldSettings, 0600, 1000, 1000);
  if (clone) {
    d.HwRepo("testhw");
    d.HwFile("testhw", "printer_hw.cfg", kHwCfg);
  } else {
    d.Dir("/home/pi/printer_hw/.git");
  }
  d.HelperPre("#!/bin/bash\nexit 0\n");
  d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
  d.Snapshot("/root");
  return d;
}

bool Below(const std::string& path, const std::string& root) {
  return path == root || path.rfind(root + "/", 0) == 0;
}

// Every entry that the device has below root is in the result with the same
// kind, owner, mode and bytes, and the result has nothing else there but the
// parents of such entries.
void ExpectKept(const Device& d, const RunResult& r, const std::string& root) {
  for (const auto& [path, before] : d.files()) {
    if (!Below(path, root)) continue;
    const Entry* after = r.Find(path);
    if (after == nullptr) {
      ADD_FAILURE() << path << " is gone";
      continue;
    }
    EXPECT_EQ(testutil::Meta(*after), testutil::Meta(before)) << path;
    EXPECT_EQ(after->content, before.content) << path;
  }
  for (const auto& [path, after] : r.tree) {
    if (!Below(path, root) || path == root || d.Find(path) != nullptr) continue;
    bool parent = false;
    for (const auto& [p, e] : d.files()) parent = parent || p.rfind(path + "/", 0) == 0;
    EXPECT_TRUE(after.type == 'd' && parent) << "new entry " << path;
  }
}

// The two file systems fill up before the installer writes: the copy of the
// printer configuration, and the save of OctoPrint's settings.
TEST(FaultTest, FullFileSystemKeepsTheFormerFiles) {
  SKIP_WITHOUT_SANDBOX();
  // Moves DIR onto a small tmpfs of its own, with its owner, mode and files,
  // and fills it.
  auto fill = [](const std::string& dir, const std::string& opts) {
    return "cp -a " + dir + " /root/moved\nmount -t tmpfs -o size=64k," + opts + " full " + dir +
           "\ncp -a /root/moved/. " + dir + "/\nrm -rf /root/moved\n" +
           "dd if=/dev/zero of=" + dir + "/filler bs=4096 2>/dev/null || true\n";
  };
  {
    SCOPED_TRACE("printer.cfg");
    Device d = FaultDevice(false);
    d.Setup(fill("/home/pi", "mode=0755,uid=1000,gid=1000"));
    d.After("rm /home/pi/filler\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(LastLogLine(r.stderr_text),
              "Install: err: write /home/pi/printer.cfg: no space left on device");
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    ExpectKept(d, r, "/home");
  }
  {
    SCOPED_TRACE("OctoPrint settings");
    Device d = FaultDevice(false);
    d.Setup(fill("/home/pi/.octoprint", "mode=0700,uid=1000,gid=1000"));
    d.After("rm /home/pi/.octoprint/filler\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(LastLogLine(r.stderr_text),
              "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: write "
              "/home/pi/.octoprint/config.yaml: no space left on device");
    // The backup could not be made either; cp said so, on a line marked as
    // relayed.
    EXPECT_EQ(LogLinesWith(r.stderr_text, "  cp: ").size(), 1u) << r.stderr_text;
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    EXPECT_EQ(r.MetaOf(kSettings), "f 1000 1000 0600");
    EXPECT_EQ(Content(r, kSettings), kOldSettings);
    // What cp left of the backup holds no byte that is not the settings'.
    if (const Entry* backup = r.Find(kBackup)) {
      EXPECT_EQ(std::string(kOldSettings).substr(0, backup->content.size()), backup->content);
    }
    for (const auto& [path, e] : r.tree) {
      if (!Below(path, "/home/pi/.octoprint")) continue;
      EXPECT_TRUE(path == "/home/pi/.octoprint" || path == kSettings || path == kBackup) << path;
    }
  }
}

TEST(FaultTest, ReadOnlyHomeChangesNothing) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    bool home_present;
    const char* error;
  } cases[] = {
      {"home present", true, "Install: err: chown /home/pi: read-only file system"},
      {"home missing", false, "Install: err: mkdir /home/pi: read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = FaultDevice(false);
    if (!c.home_present) d.Remove("/home/pi");
    d.Setup("mount -o remount,ro /home\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(LastLogLine(r.stderr_text), c.error);
    EXPECT_EQ(LogLinesWith(r.stderr_text, "Install: err: ").size(), 1u);
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    ExpectKept(d, r, "/home");
  }
}

// A git service that fetches cut half-way: the headers promise the whole
// answer, half of it is sent and the connection closes. The cut is on while
// $SANDBOX_SERVICE/cut exists.
constexpr char kCutService[] = R"sh(cat > "$SANDBOX_SERVICE/cut-backend" <<'EOF'
#!/usr/bin/perl
open(my $in, "-|", "/usr/lib/git-core/git-http-backend") or die;
binmode $in; binmode STDOUT;
local $/; my $all = <$in>; close $in;
my ($head, $body) = split(/\r?\n\r?\n/, $all, 2);
if (-e "/run/sandbox/service/cut" && length($body) > 4096) {
  print $head, "\r\nContent-Length: ", length($body), "\r\n\r\n",
        substr($body, 0, length($body) / 2);
} else {
  print $all;
}
EOF
chmod 0755 "$SANDBOX_SERVICE/cut-backend"
touch "$SANDBOX_SERVICE/cut"
sed -i "s|SCRIPT_FILENAME /usr/lib/git-core/git-http-backend|SCRIPT_FILENAME $SANDBOX_SERVICE/cut-backend|" "$SANDBOX_SERVICE/nginx.conf"
sandbox_git_start
)sh";

// The clone fails; the installer says so and visits no later path; the
// failed clone leaves no directory, so the next run, once the service is
// back, clones.
TEST(FaultTest, FailedCloneIsRetriedByTheNextRun) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Device&)> prepare;
    const char* restore;  // the service is well again; empty: no second run
    const char* git_says;
  } cases[] = {
      {"service down", [](Device& d) { d.Setup("sandbox_git_stop\n"); }, "sandbox_git_start\n",
       "Couldn't connect to server"},
      {"certificate not trusted", [](Device& d) { d.Cert(testutil::Certificate::kUntrusted); },
       "cat \"$SANDBOX_SERVICE/cert.pem\" >> /etc/ssl/certs/ca-certificates.crt\n",
       "server certificate verification failed"},
      {"certificate for another host", [](Device& d) { d.Cert(testutil::Certificate::kWrongHost); },
       "", "certificate subject name"},
      {"connection breaks off",
       [](Device& d) {
         d.HwFile("testhw", "noise.cfg", Noise(32 * 1024));
         d.Setup(kCutService);
       },
       "rm \"$SANDBOX_SERVICE/cut\"\n", "transfer closed with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = FaultDevice(true);
    c.prepare(d);
    d.After("ls -A /home/pi | LC_ALL=C sort > /root/first.ls\n");
    if (*c.restore != '\0') {
      d.After(std::string(c.restore) +
              "rc=0; \"$SANDBOX_COMMAND\" > /root/second.out 2> /root/second.err || rc=$?\n"
              "echo $rc > /root/second.status\n");
    }
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(LastLogLine(r.stderr_text), "Install: err: exit status 128");
    EXPECT_EQ(LogLinesWith(r.stderr_text, "Install: err: ").size(), 1u);
    EXPECT_NE(r.stderr_text.find(c.git_says), std::string::npos) << r.stderr_text;
    // Neither the hardware directory nor the later paths exist after the
    // first run; the settings were not reached.
    ASSERT_NE(r.Find("/root/first.ls"), nullptr);
    EXPECT_EQ(Content(r, "/root/first.ls"), ".octoprint\n.setup\nprinter\nprinter.cfg\n");
    if (*c.restore == '\0') {
      EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
      ExpectKept(d, r, "/home/pi/.octoprint");
      continue;
    }
    ASSERT_NE(r.Find("/root/second.status"), nullptr) << r.sandbox_log;
    EXPECT_EQ(Content(r, "/root/second.status"), "0\n");
    const std::string second = Content(r, "/root/second.err");
    EXPECT_EQ(LogLinesWith(second, "Install: err: "), std::vector<std::string>{}) << second;
    EXPECT_EQ(LastLogLine(second), kSuccess);
    ASSERT_NE(r.Find("/home/pi/printer_hw/printer_hw.cfg"), nullptr);
    EXPECT_EQ(Content(r, "/home/pi/printer_hw/printer_hw.cfg"), "[mcu]\nserial: /dev/ttyS0\n");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), "d 0 0 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_data"), "d 1000 1000 0755");
    EXPECT_EQ(Content(r, kSettings), kNewSettings);
    EXPECT_NE(r.Find("/root/post-ran"), nullptr);
  }
}

// A git earlier on the command's PATH kills the shell that runs it, which is
// the clone script's shell that the installer started.
TEST(FaultTest, CloneShellKilledBySignal) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* signal;
    const char* error;
  } cases[] = {
      {"TERM", "Install: err: signal: terminated"},
      {"KILL", "Install: err: signal: killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    Device d = FaultDevice(true);
    // /usr/local/sbin leads the command's PATH; the mount is the sandbox's.
    d.Setup(std::string("mount -t tmpfs -o mode=0755 bin /usr/local/sbin\n"
                        "printf '#!/bin/bash\\nkill -") +
            c.signal + " $PPID\\n' > /usr/local/sbin/git\nchmod 0755 /usr/local/sbin/git\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(LastLogLine(r.stderr_text), c.error);
    EXPECT_EQ(LogLinesWith(r.stderr_text, "Install: err: ").size(), 1u);
    EXPECT_EQ(r.Find("/home/pi/printer_hw"), nullptr);
    EXPECT_EQ(r.Find("/home/pi/printer_data"), nullptr);
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    ExpectKept(d, r, "/home/pi/.octoprint");
  }
}

// Entries of the wrong kind where the installer reads or replaces a file:
// the run fails at once (a FIFO is never opened for a blocking read) and the
// entry is left as it was.
TEST(FaultTest, WrongKindOfEntryIsRefusedAndKept) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Device&)> plant;
    int exit_status;
    std::string line;
  } cases[] = {
      {"printer.cfg a FIFO", [](Device& d) { d.Fifo(kPrinterCfg, 0644, 1000, 1000); }, 0,
       "Install: err: open /home/pi/printer.cfg: not a regular file"},
      {"printer.cfg a directory", [](Device& d) { d.Dir(kPrinterCfg, 0755, 1000, 1000); }, 0,
       "Install: err: open /home/pi/printer.cfg: is a directory"},
      {"template a FIFO", [](Device& d) { d.Fifo(kTemplate, 0644, 1000, 1000); }, 0,
       std::string("Install: err: open ") + kTemplate + ": not a regular file"},
      {"template a directory", [](Device& d) { d.Dir(kTemplate, 0755, 1000, 1000); }, 0,
       std::string("Install: err: read ") + kTemplate + ": is a directory"},
      {"settings a FIFO", [](Device& d) { d.Fifo(kSettings, 0600, 1000, 1000); }, 1,
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: open "
       "/home/pi/.octoprint/config.yaml: not a regular file"},
      {"settings a directory", [](Device& d) { d.Dir(kSettings, 0700, 1000, 1000); }, 1,
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: read "
       "/home/pi/.octoprint/config.yaml: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = FaultDevice(false);
    c.plant(d);
    d.Timeout(10);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, c.exit_status);
    EXPECT_EQ(LastLogLine(r.stderr_text), c.line);
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    // A failing path step leaves the whole home as it was; a failing read of
    // the settings leaves the settings directory so, and makes no backup.
    ExpectKept(d, r, c.exit_status == 0 ? "/home" : "/home/pi/.octoprint");
  }
}

// The after hook below runs the installer again and again, each time with
// one system call of the settings save failing or killing pi's child that
// makes it. strace is attached to that child alone (traced below) while the
// backup's copy waits for it, so that no other process of the run has a
// call injected. The save's calls are found in a reference run: those after
// the child's wait for the copy and before it answers through its pipe. Each
// is given by its name and its number among the calls of that name since
// the attach, which strace's when= counts; the two runs are alike up to
// there. $eintr_calls names the calls that are also interrupted.
constexpr char kInjectLoop[] = R"sh(cfg=/home/pi/.octoprint/config.yaml
# LeakSanitizer refuses to run under a tracer; the sanitizer build's leak
# check is done by the other tests.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
cp -a "$cfg" /root/new.yaml
# The backup's copy: it tells which process started it, and waits (10 s at
# most) until strace holds that one.
mkdir -p /root/bin
cat > /root/bin/cp <<'EOF'
#!/bin/sh
echo "$PPID" > /tmp/backup.parent
i=0
while [ ! -e /tmp/backup.traced ] && [ "$i" -lt 1000 ]; do sleep 0.01; i=$((i + 1)); done
exec /bin/cp "$@"
EOF
chmod 0755 /root /root/bin /root/bin/cp
# traced TRACE ERR STRACE-OPTION...: runs the installer, its log into ERR,
# with strace attached to the settings step's child into TRACE; returns the
# installer's exit status.
traced() {
  local trace=$1 err=$2 pid child="" tracer rc=0 i=0
  shift 2
  rm -f /tmp/backup.parent /tmp/backup.traced
  PATH=/root/bin:$PATH "$SANDBOX_COMMAND" >/dev/null 2>"$err" &
  pid=$!
  while [ -z "$child" ] && [ "$i" -lt 1000 ]; do
    [ ! -s /tmp/backup.parent ] || child=$(cat /tmp/backup.parent)
    sleep 0.01
    i=$((i + 1))
  done
  if [ -n "$child" ]; then
    strace -qq -y -s 80 -o "$trace" -p "$child" "$@" 2>/dev/null &
    tracer=$!
    i=0
    while ! grep -Eq '^TracerPid:[[:space:]]*[1-9]' "/proc/$child/status" 2>/dev/null &&
      [ "$i" -lt 1000 ]; do
      sleep 0.01
      i=$((i + 1))
    done
  fi
  touch /tmp/backup.traced
  wait "$pid" || rc=$?
  [ -z "$child" ] || wait "$tracer" || true
  return "$rc"
}
restore() {
  cp -a --remove-destination /root/old.yaml "$cfg"
  rm -f "$cfg.backup" /root/post-ran /home/pi/.octoprint/.config.yaml.tmp-*
}
# A call's name and the descriptors and path names that it works on.
sig='function sig(line,   name, args, parts, n, s) {
  name = line; sub(/\(.*/, "", name)
  args = substr(line, length(name) + 2)
  n = split(args, parts, ", ")
  s = name "("
  if (parts[1] ~ /</) s = s parts[1]
  if (name ~ /at$/ && n > 1) s = s ", " parts[2]
  gsub(/\.tmp-[0-9a-f]+/, ".tmp-X", s)
  gsub(/pipe:\[[0-9]+\]/, "pipe", s)
  sub(/ *<unfinished \.\.\.>.*/, "", s)
  sub(/\) += .*/, "", s)
  return s ")"
}'
restore
traced /root/ref.trace /dev/null || true
grep -E '^openat\(.*\.config\.yaml\.tmp-' /root/ref.trace > /root/temp-open || true
# Under an emulator the trace holds the emulator's own calls too: those for
# its memory and its look at a file (access) are not the installer's.
own='^$'
[ -z "$SANDBOX_LAUNCHER" ] || own='^(access|brk|mmap|munmap|mremap|mprotect|madvise)$'
awk -v own="$own" "$sig"'
  /^[a-z0-9_]+\(/ {
    name = $0; sub(/\(.*/, "", name); seen[name]++
    if (name == "write" && index($0, "<pipe:[")) { done = 1; exit }
    if (name == "wait4") { n = 0; next }
    if (name !~ own) win[++n] = name " " seen[name] " " sig($0)
  }
  END { if (done) for (i = 1; i <= n; i++) print win[i] }' /root/ref.trace > /root/plan
: > /root/results
while read -r name n want; do
  hows="error kill"
  # An interrupted call is retried: the run must go on as if nothing happened.
  case " $eintr_calls " in *" $name "*) hows="$hows eintr" ;; esac
  for how in $hows; do
    restore
    if [ "$how" = error ]; then
      e=EIO
      [ "$name" != write ] || e=ENOSPC
      inj="$name:error=$e:when=$n"
    elif [ "$how" = eintr ]; then
      inj="$name:error=EINTR:when=$n"
    else
      inj="$name:signal=KILL:when=$n"
    fi
    rc=0
    traced /root/it.trace /root/it.err -e trace="$name" -e inject="$inj" || rc=$?
    hit=$(awk -v how="$how" "$sig"'
      how != "kill" && /\(INJECTED\)$/ { print sig($0); exit }
      how == "kill" && / = \?$/ { last = sig($0) }
      END { if (how == "kill") print last }' /root/it.trace)
    if cmp -s "$cfg" /root/old.yaml; then c=old
    elif cmp -s "$cfg" /root/new.yaml; then c=new
    else c=other; fi
    tmp=$(ls -A /home/pi/.octoprint | grep -c '^\.config\.yaml\.tmp-' || true)
    post=0; [ ! -e /root/post-ran ] || post=1
    fatal=$(grep -c "Can't save changes" /root/it.err || true)
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$how" "$name" "$want" "$hit" "$rc" "$c" \
      "$(stat -c '%F %u %g %a' "$cfg")" "$tmp$post" "$(tail -n 1 /root/it.err)" "$fatal" >> /root/results
  done
done < /root/plan
restore
)sh";

// The loop above, with the calls that are interrupted too: the opens, the
// writes, the owner and mode changes, the flushes, the renames and the
// looks at the open file, by the names that strace gives them here.
std::string InjectLoop() {
  std::string calls;
  for (const char* name : {"openat", "write", "fchown", "fchmod", "fsync", "renameat", "renameat2",
                           "fstat", "newfstatat", "statx", "fcntl"}) {
    if (!calls.empty()) calls += ' ';
    calls += TracedCallName(name);
  }
  return "eintr_calls='" + calls + "'\n" + kInjectLoop;
}

struct Injection {
  std::string how, name, want, hit;
  int rc = -1;
  std::string content, meta;
  int temp_files = -1;
  bool post_ran = false;
  std::string last_line;
  int fatal_lines = -1;  // "Can't save changes" lines of the log
};

std::vector<Injection> ParseResults(const std::string& text) {
  std::vector<Injection> out;
  for (const std::string& line : Lines(text)) {
    std::vector<std::string> f = testutil::TabFields(line);
    if (f.size() != 10 || f[7].size() != 2) {
      ADD_FAILURE() << "bad result line: " << line;
      continue;
    }
    Injection i;
    i.how = f[0];
    i.name = f[1];
    i.want = f[2];
    i.hit = f[3];
    i.rc = std::stoi(f[4]);
    i.content = f[5];
    i.meta = f[6];
    i.temp_files = f[7][0] - '0';
    i.post_ran = f[7][1] == '1';
    i.last_line = LastLogLine(f[8]);
    i.fatal_lines = std::stoi(f[9]);
    out.push_back(i);
  }
  return out;
}

constexpr char kDirFd[] = "</home/pi/.octoprint>)";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The file-system operation that a failing system call is reported as, and
// the text of the injected error.
std::string ReportedAs(const Injection& i) {
  static const std::map<std::string, std::string> kOps = {
      {"openat", "open"},
      {TracedCallName("newfstatat"), "open"},
      {TracedCallName("fstat"), "open"},
      {"statx", "open"},
      {"write", "write"},
      {TracedCallName("fchown"), "chown"},
      {"fchmod", "chmod"},
      {"fsync", "sync"},
      {"fdatasync", "sync"},
      {"close", "close"},
      {"renameat", "rename"},
      {"renameat2", "rename"},
      {"rename", "rename"},
      {TracedCallName("fcntl"), "open"},
  };
  auto op = kOps.find(i.name);
  std::string path = kSettings;
  // The flush of the backup names the backup; that of the directory names
  // the directory.
  if (i.want.find("config.yaml.backup") != std::string::npos) {
    path = kBackup;
  } else if (i.name == "fsync" && EndsWith(i.want, kDirFd)) {
    path = "/home/pi/.octoprint";
  }
  return (op == kOps.end() ? i.name : op->second) + " " + path + ": " +
         (i.name == "write" ? "no space left on device" : "input/output error");
}

// The flags of the first openat in trace, as strace shows them
// ("O_WRONLY|O_CREAT"): the third argument.
std::set<std::string> OpenFlags(const std::string& trace) {
  size_t quote = trace.find("\", ", trace.find("openat("));
  if (quote == std::string::npos) return {};
  size_t start = quote + 3, end = trace.find_first_of(",)", start);
  std::set<std::string> flags;
  for (size_t at = start; at < end;) {
    size_t bar = std::min(trace.find('|', at), end);
    flags.insert(trace.substr(at, bar - at));
    at = bar + 1;
  }
  return flags;
}

TEST(FaultTest, EverySystemCallOfTheSettingsSaveFailingOrKilled) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = FaultDevice(false);
  d.Setup("cp -a /home/pi/.octoprint/config.yaml /root/old.yaml\n");
  d.After(InjectLoop());
  d.Timeout(testutil::ScaledSeconds(60));
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text() << r.sandbox_log;
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  ASSERT_EQ(Content(r, "/root/new.yaml"), kNewSettings);
  const Entry* results = r.Find("/root/results");
  ASSERT_NE(results, nullptr) << r.sandbox_log;
  std::vector<Injection> runs = ParseResults(results->content);
  ASSERT_GE(runs.size(), 10u) << Content(r, "/root/plan");

  // The rename puts the new content in place; the calls after it cannot
  // bring the old one back.
  size_t renamed = runs.size();
  for (size_t k = 0; k < runs.size() && renamed == runs.size(); ++k) {
    if (runs[k].name.rfind("rename", 0) == 0) renamed = k;
  }
  ASSERT_LT(renamed, runs.size()) << "no rename in the save";

  const std::string fatal =
      "Can't save changes into Octoprint config: " + std::string(kSettings) + ": ";
  std::set<std::string> reported;
  for (size_t k = 0; k < runs.size(); ++k) {
    const Injection& i = runs[k];
    SCOPED_TRACE(i.how + " at " + i.name + " " + i.want);
    // strace hit the call that the reference run named.
    EXPECT_EQ(i.hit, i.want);
    EXPECT_EQ(i.meta, "regular file 1000 1000 600");
    bool after_rename = k > renamed + 1;  // rows come in pairs: error, kill
    EXPECT_EQ(i.content, after_rename ? "new" : (i.rc == 0 ? "new" : "old"));
    EXPECT_EQ(i.post_ran, i.rc == 0);
    if (i.how == "eintr") {
      EXPECT_EQ(i.rc, 0);
      EXPECT_EQ(i.content, "new");
      EXPECT_EQ(i.temp_files, 0);
      EXPECT_EQ(i.last_line, kSuccess);
      continue;
    }
    if (i.how == "kill") {
      // The installer outlives its child, and says so in one line.
      EXPECT_EQ(i.rc, 1);
      EXPECT_EQ(i.fatal_lines, 1);
      EXPECT_EQ(i.last_line, fatal + "process as uid 1000: signal: killed");
      // A kill between the temporary file's creation and its rename leaves
      // it behind; the settings file is whole all the same.
      EXPECT_LE(i.temp_files, 1);
      if (i.temp_files == 1) {
        EXPECT_EQ(i.content, "old");
      }
      continue;
    }
    EXPECT_EQ(i.temp_files, 0);
    // A failed flush, owner or mode change or rename is never taken for
    // success; the flush of the directory, after the rename, included.
    if (i.name == "fsync" || i.name == TracedCallName("fchown") || i.name == "fchmod" ||
        i.name.rfind("rename", 0) == 0) {
      EXPECT_EQ(i.rc, 1);
    }
    EXPECT_EQ(i.fatal_lines, i.rc == 0 ? 0 : 1);
    if (i.rc == 0) {
      EXPECT_EQ(i.last_line, kSuccess);
    } else {
      EXPECT_EQ(i.rc, 1);
      EXPECT_EQ(i.last_line, fatal + ReportedAs(i));
      reported.insert(i.last_line.substr(fatal.size()));
    }
  }
  // Each step of the save was really made to fail.
  for (const char* op : {"open", "write", "chown", "chmod", "sync", "close", "rename"}) {
    bool seen = false;
    for (const std::string& text : reported)
      seen = seen || text.rfind(std::string(op) + " ", 0) == 0;
    EXPECT_TRUE(seen) << op;
  }
  EXPECT_EQ(reported.count("write /home/pi/.octoprint/config.yaml: no space left on device"), 1u);
  EXPECT_EQ(reported.count("sync /home/pi/.octoprint/config.yaml: input/output error"), 1u);
  EXPECT_EQ(reported.count("rename /home/pi/.octoprint/config.yaml: input/output error"), 1u);
  EXPECT_EQ(reported.count("sync /home/pi/.octoprint: input/output error"), 1u);
  // A backup that may not be on the disk leaves the settings as they were.
  EXPECT_EQ(reported.count("sync /home/pi/.octoprint/config.yaml.backup: input/output error"), 1u);
  size_t eintr = 0;
  for (const Injection& i : runs) eintr += i.how == "eintr";
  EXPECT_GE(eintr, 4u);
  // The temporary file is made anew, never opened through a link, with
  // these flags and no other; a 32-bit program's open of a file whose size
  // and offsets are 64-bit shows O_LARGEFILE besides.
  const std::string temp_open = Content(r, "/root/temp-open");
  std::set<std::string> want = {"O_WRONLY", "O_CREAT", "O_EXCL", "O_NOFOLLOW", "O_CLOEXEC"};
  if (testutil::InstallerCallsAre32BitArm()) want.insert("O_LARGEFILE");
  EXPECT_EQ(OpenFlags(temp_open), want) << temp_open;
  EXPECT_NE(temp_open.find(", 0600)"), std::string::npos) << temp_open;
  // The loop left the settings as they were before it.
  EXPECT_EQ(Content(r, kSettings), kOldSettings);
  EXPECT_EQ(r.MetaOf(kSettings), "f 1000 1000 0600");
}

// Runs the installer a second time under strace, tracing the given calls
// (with -f, of its children too) into /root/TRACE.trace, its log into
// /root/TRACE.err and its exit status into /root/TRACE.status.
std::string Traced(const std::string& trace, const std::string& options) {
  return "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\nrc=0\n"
         "strace -qq -o /root/" +
         trace + ".trace " + options + " \"$SANDBOX_COMMAND\" >/dev/null " + "2>/root/" + trace +
         ".err || rc=$?\necho $rc >/root/" + trace + ".status\n";
}

// Both replaced files (printer.cfg and the settings) get their new bytes in
// a temporary file that is created, never opened if it exists, and never
// through a link.
TEST(FaultTest, TemporaryFilesAreCreatedExclusivelyWithoutFollowingLinks) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = FaultDevice(false);
  // Both files differ again from what the traced run writes.
  d.Setup("cp -a /home/pi/.octoprint/config.yaml /root/old.yaml\n");
  d.After(
      "cp -a --remove-destination /root/old.yaml /home/pi/.octoprint/config.yaml\n"
      "echo '# local change' >> /home/pi/printer.cfg\n" +
      Traced("open", "-f -e trace=openat"));
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(Content(r, "/root/open.status"), "0\n");
  std::set<std::string> created;
  for (const std::string& line : Lines(Content(r, "/root/open.trace"))) {
    size_t tmp = line.find(".tmp-");
    if (tmp == std::string::npos) continue;
    SCOPED_TRACE(line);
    size_t quote = line.rfind('"', tmp);
    created.insert(line.substr(quote + 1, tmp - quote - 1));
    EXPECT_NE(line.find("O_CREAT"), std::string::npos);
    EXPECT_NE(line.find("O_EXCL"), std::string::npos);
    EXPECT_NE(line.find("O_NOFOLLOW"), std::string::npos);
  }
  EXPECT_EQ(created, (std::set<std::string>{".config.yaml", ".printer.cfg"}));
}

// Every open, flush, owner change and mode change of the installer after its
// start-up (the loader's opens are left alone) is interrupted once: each is
// retried with the same arguments, and the run succeeds as without them.
TEST(FaultTest, InterruptedCallsAreRetried) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = FaultDevice(false);
  d.Setup("cp -a /home/pi/.octoprint/config.yaml /root/old.yaml\n");
  // The count of opens up to the installer's first, that of /etc/config, in
  // a run alike up to there.
  d.After(Traced("ref", "-e trace=openat") +
          "first=$(grep -n '\"/etc/config\"' /root/ref.trace | head -n 1 | cut -d: -f1)\n"
          "cp -a --remove-destination /root/old.yaml /home/pi/.octoprint/config.yaml\n"
          "rm -f /home/pi/.octoprint/config.yaml.backup /home/pi/printer.cfg\n"
          // Under an emulator the installer itself is started by an exec,
          // and its programs' opens come after its own count.
          "follow='-f -b execve'\n[ -z \"$SANDBOX_LAUNCHER\" ] || follow=-f\n" +
          Traced("eintr", "$follow -e trace=openat,fsync," + TracedCallName("fchown") +
                              ",fchmod -e inject=openat:error=EINTR:when=$first+2 "
                              "-e inject=fsync," +
                              TracedCallName("fchown") + ",fchmod:error=EINTR:when=1+2"));
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  const std::string log = Content(r, "/root/eintr.err");
  EXPECT_EQ(Content(r, "/root/eintr.status"), "0\n") << log;
  EXPECT_EQ(LastLogLine(log), kSuccess);
  EXPECT_EQ(LogLinesWith(log, "Install: err: "), std::vector<std::string>{});
  EXPECT_EQ(Content(r, kSettings), kNewSettings);
  EXPECT_EQ(Content(r, kBackup), kOldSettings);
  EXPECT_EQ(Content(r, kPrinterCfg), "[printer]\nkinematics: corexy\n");
  EXPECT_EQ(r.MetaOf(kPrinterCfg), "f 0 0 0644");

  // The calls of each process (strace follows the installer's forks and
  // leaves its children at their exec, so that no loader of a program it
  // starts has a call interrupted), without strace's lines on signals. The
  // C library reads the time zone itself, and does without it when that
  // open fails. The first process is the installer's own; pi's children
  // count their calls from their start, so only their flushes and changes
  // of owner and mode are interrupted.
  std::map<std::string, std::vector<std::string>> calls;
  std::string installer;
  for (const std::string& line : Lines(Content(r, "/root/eintr.trace"))) {
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    std::string pid = line.substr(0, blank);
    std::string call = line.substr(line.find_first_not_of(' ', blank));
    if (installer.empty()) installer = pid;
    if (call.rfind("---", 0) != 0 && call.rfind("+++", 0) != 0) calls[pid].push_back(call);
  }
  std::map<std::string, int> interrupted;
  int in_children = 0;
  for (const auto& [pid, own] : calls) {
    for (size_t k = 0; k < own.size(); ++k) {
      if (own[k].find("(INJECTED)") == std::string::npos) continue;
      if (own[k].find("\"/etc/localtime\"") != std::string::npos) continue;
      SCOPED_TRACE(pid + " " + own[k]);
      std::string call = own[k].substr(0, own[k].find(" = "));
      ++interrupted[call.substr(0, call.find('('))];
      in_children += pid != installer;
      ASSERT_LT(k + 1, own.size());
      EXPECT_EQ(own[k + 1].substr(0, own[k + 1].find(" = ")), call);
    }
  }
  for (const char* name : {"openat", "fsync", "fchown", "fchmod"}) {
    EXPECT_GE(interrupted[TracedCallName(name)], 1) << TracedCallName(name);
  }
  // The save's flushes and changes of owner and mode, in pi's child.
  EXPECT_GE(in_children, 3);
}

// The checkout is moved into /home/pi, and the flush of /home/pi that makes
// the move survive a power loss fails: the run says so and does not count the
// checkout as done, visiting no later path and leaving the settings alone.
// The flush is found in a reference run (the first run stops at the
// pre-script, so both traced runs start from the same home): the first one
// of /home/pi after the rename.
TEST(FaultTest, FailedFlushOfTheHomeAfterTheCloneStopsTheRun) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = FaultDevice(true);
  d.HelperPre("#!/bin/bash\n[ -e /root/once ] || { touch /root/once; exit 1; }\n");
  d.After(
      "cp -a /home/pi /root/pi.orig\n" + Traced("ref", "-y -e trace=fsync,renameat2") +
      "awk '/^renameat2\\(.*\"printer_hw\".* = 0$/ { moved = 1 }\n"
      "  /^fsync\\(/ { k++; if (moved && index($0, \"</home/pi>)\")) { print k; exit } }' "
      "/root/ref.trace > /root/n\n"
      "rm -rf /home/pi /root/post-ran\ncp -a /root/pi.orig /home/pi\n" +
      Traced("eio", "-y -e trace=fsync,renameat2 -e inject=fsync:error=EIO:when=$(cat /root/n)") +
      "ls -A /home > /root/home.ls\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_NE(Content(r, "/root/n"), "") << Content(r, "/root/ref.trace");
  EXPECT_EQ(Content(r, "/root/ref.status"), "0\n") << Content(r, "/root/ref.err");
  const std::string log = Content(r, "/root/eio.err");
  EXPECT_EQ(Content(r, "/root/eio.status"), "0\n") << log;
  EXPECT_EQ(LogLinesWith(log, "Install: err: "),
            std::vector<std::string>{"Install: err: sync /home/pi: input/output error"});
  EXPECT_EQ(LastLogLine(log), "Install: err: sync /home/pi: input/output error");
  // The failing flush is the one of /home/pi after the rename.
  std::vector<std::string> injected;
  bool moved = false;
  for (const std::string& line : Lines(Content(r, "/root/eio.trace"))) {
    moved = moved || line.rfind("renameat2(", 0) == 0;
    size_t fd = line.find('<'), end = line.find(')');
    if (line.find("(INJECTED)") != std::string::npos && fd < end && end != std::string::npos) {
      // The call with the descriptor's path but not its number.
      injected.push_back((moved ? "after the rename: " : "") + line.substr(0, line.find('(') + 1) +
                         line.substr(fd, end + 1 - fd));
    }
  }
  EXPECT_EQ(injected, std::vector<std::string>{"after the rename: fsync(</home/pi>)"})
      << Content(r, "/root/eio.trace");
  EXPECT_EQ(r.Find("/home/pi/printer_data"), nullptr);
  EXPECT_EQ(Content(r, kSettings), kOldSettings);
  EXPECT_EQ(r.Find(kBackup), nullptr);
  EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  EXPECT_EQ(Content(r, "/root/home.ls"), "pi\n");
}

}  // namespace
