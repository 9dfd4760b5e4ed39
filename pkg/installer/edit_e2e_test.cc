// SPDX-License-Identifier: GPL-3.0-or-later
// The whole run on the sample device, and the serial port redirection's
// failures, end to end in the sandbox.
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/file.h"
#include "internal/lib/run.h"
#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"
#include "internal/testutil/tempdir.h"
#include "pkg/installer/edit.h"

namespace installer {
namespace {

using testutil::Device;
using testutil::Lines;
using testutil::RunResult;
using testutil::StripLogPrefixes;

using testutil::kBackup;
using testutil::kSuccess;
using testutil::kTemplate;

// The sample device, with scripts that speak on standard error so that their
// place among the log lines shows.
Device SampleDevice() {
  Device d;
  // A gtest ASSERT cannot stand in a function that returns a value, so a failed load is only
  // recorded here and the half-made device is still handed to the test.
  lib::Status st = Device::LoadSample(&d);
  EXPECT_TRUE(st.ok()) << st.text();
  d.HelperPre("#!/bin/bash\necho 'helper_pre: ran' >&2\n");
  d.HelperPost("#!/bin/bash\necho 'helper_post: ran' >&2\ntouch /root/post-ran\n");
  // The tests read results back from /root: the post-ran mark of helper_post, whose absence proves
  // that a failed run stopped early, and the files that the After scripts write there.
  d.Snapshot("/root");
  return d;
}

// The settings file must exist in d, since Find's result is used without a null check. A test that
// removes the file has to compare the pointers itself, as the fatal cases below do.
std::string Original(const Device& d) { return d.Find(kOctoprintConfig)->content; }

// What the sample device's settings file becomes: the same settings, the two
// serial ports changed, in the writer's layout.
constexpr char kRewritten[] = R"(accessControl:
  salt: sampleSaltNotASecret0123456789ab
api:
  key: SAMPLEAPIKEY0123456789ABCDEFGHIJ
appearance:
  color: blue
  colorTransparent: false
  name: KV1 Mini
plugins:
  announcements:
    _config_version: 1
    channels:
      _important:
        read_until: 1700000000
  softwareupdate:
    _config_version: 9
  tracking:
    enabled: false
printerProfiles:
  default: _default
serial:
  additionalPorts:
  - /tmp/printer
  autoconnect: true
  baudrate: 250000
  disconnectOnErrors: false
  log: false
  port: /tmp/printer
  timeout:
    communication: 30.0
    detection: 1.0
server:
  commands:
    serverRestartCommand: sudo systemctl restart octoprint
    systemRestartCommand: sudo shutdown -r now
    systemShutdownCommand: sudo shutdown -h now
  firstRun: false
  host: 0.0.0.0
  onlineCheck:
    enabled: false
  pluginBlacklist:
    enabled: false
  port: 5000
temperature:
  profiles:
  - bed: 60
    extruder: 200
    name: PLA
  - bed: 80
    extruder: 240
    name: PETG
webcam:
  ffmpeg: /usr/bin/ffmpeg
  flipH: false
  flipV: true
  snapshot: http://127.0.0.1:8080/?action=snapshot
  stream: /webcam/?action=stream
)";

TEST(CompleteRunTest, TypicalRunOnTheSampleDevice) {
  SKIP_WITHOUT_SANDBOX();
  Device d = SampleDevice();
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;

  // Hardware line, pre-script, clone, success line, post-script, in order.
  std::string log = StripLogPrefixes(r.stderr_text);
  const std::string hw_line = "Global hardware ('hw' from /etc/config): 'kv1-mini'\n";
  const std::string cmd =
      "cmd: set -xe; \\\n\t[ -e \"printer_hw\" ] || { \\\n"
      "\t\tgit clone \"https://" +
      testutil::GitHost() +
      ":9999/vesk/klipper_printer_hw_kv1-mini\" \"printer_hw\" \\\n"
      "\t\t&& (cd \"printer_hw\" && git config pull.rebase false) \\\n"
      "\t} \\\n\t\n";
  ASSERT_EQ(log.rfind(hw_line + "helper_pre: ran\n" + cmd, 0), 0u) << log;
  size_t success = log.find(kSuccess);
  ASSERT_NE(success, std::string::npos) << log;
  EXPECT_EQ(log.substr(success), std::string(kSuccess) + "\nhelper_post: ran\n");
  EXPECT_EQ(log.find("Install: err:"), std::string::npos) << log;
  EXPECT_NE(r.Find("/root/post-ran"), nullptr);

  EXPECT_EQ(r.MetaOf("/home/pi"), "d 1000 1000 0755");
  EXPECT_EQ(r.MetaOf("/home/pi/printer.cfg"), "f 0 0 0644");
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer.cfg"),
            d.Find("/home/pi/.setup/cfg/home/pi/printer.cfg")->content);
  EXPECT_EQ(r.MetaOf("/home/pi/printer"), "d 1000 1000 0755");
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 0 0 0755");
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), "d 0 0 0755");
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer_hw/hardware.cfg"),
            d.hw().at("kv1-mini").at("hardware.cfg"));
  EXPECT_EQ(r.MetaOf("/home/pi/printer_data"), "d 1000 1000 0755");

  // OctoPrint writes its own file 0600 as pi, and keeps reading it.
  EXPECT_EQ(r.MetaOf(kOctoprintConfig), "f 1000 1000 0600");
  EXPECT_EQ(testutil::Content(r, kOctoprintConfig), kRewritten);
  ASSERT_NE(r.Find(kBackup), nullptr);
  EXPECT_EQ(testutil::Content(r, kBackup), Original(d));
  EXPECT_EQ(r.Find(kBackup)->type, 'f');
  // Nothing else appeared beside the settings file.
  for (const auto& [path, e] : r.tree) {
    if (path.rfind("/home/pi/.octoprint/", 0) == 0) {
      EXPECT_TRUE(path == kOctoprintConfig || path == kBackup) << path;
    }
  }
}

// An independent YAML reader finds in our output the settings of the former
// file with the two ports changed.
TEST(CompleteRunTest, AnotherYamlReaderSeesTheSameSettings) {
  SKIP_WITHOUT_SANDBOX();
  // Both the interpreter and its yaml module are needed. Without this probe a machine that lacks
  // the module would report a failed comparison instead of a skipped test.
  if (access("/usr/bin/python3", X_OK) != 0 ||
      !lib::Bash("/usr/bin/python3 -c 'import yaml' 2>/dev/null").ok()) {
    GTEST_SKIP() << "needs /usr/bin/python3 with the yaml module (python3-yaml)";
  }
  Device d = SampleDevice();
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  testutil::TempDir dir;
  ASSERT_TRUE(lib::WriteFile(dir.Path("old.yaml"), Original(d)).ok());
  ASSERT_TRUE(lib::WriteFile(dir.Path("new.yaml"), testutil::Content(r, kOctoprintConfig)).ok());
  // The script makes the same two changes to the old settings and compares the parsed values, so
  // layout and key order do not matter but types do: a baudrate written as the text '250000' would
  // differ from the number 250000. Unequal settings give exit status 1, which Bash returns as an
  // error.
  std::string script =
      "import sys, yaml\n"
      "old = yaml.safe_load(open(sys.argv[1]))\n"
      "new = yaml.safe_load(open(sys.argv[2]))\n"
      "old['serial']['port'] = '/tmp/printer'\n"
      "old['serial']['additionalPorts'] = ['/tmp/printer']\n"
      "sys.exit(0 if old == new else 1)\n";
  ASSERT_TRUE(lib::WriteFile(dir.Path("check.py"), script).ok());
  lib::Status st = lib::Bash("/usr/bin/python3 " + dir.Path("check.py") + " " +
                             dir.Path("old.yaml") + " " + dir.Path("new.yaml"));
  EXPECT_TRUE(st.ok()) << st.text();
}

TEST(CompleteRunTest, SecondRunLeavesTheSameSettings) {
  SKIP_WITHOUT_SANDBOX();
  Device d = SampleDevice();
  // The first run's results are kept aside before the second run.
  d.After(
      "mkdir -p /root/first && cp -a /home/pi/.octoprint/. /root/first/\n"
      "\"$SANDBOX_COMMAND\" > /root/second.out 2> /root/second.err; echo $? > "
      "/root/second.status\n");
  // One Run covers both passes: the installer itself, then the After script, which starts it again
  // through SANDBOX_COMMAND on the same files. The tree in r therefore shows the state after the
  // second pass, and the first is seen only through /root/first.
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(testutil::Content(r, "/root/first/config.yaml"), kRewritten);
  EXPECT_EQ(testutil::Content(r, "/root/second.status"), "0\n");
  std::string second = StripLogPrefixes(testutil::Content(r, "/root/second.err"));
  // With the checkout already in place the installer does not call Clone, so no script is run or
  // logged. This check comes before the full comparison to name that cause when it fails.
  EXPECT_EQ(second.find("cmd:"), std::string::npos) << second;
  EXPECT_EQ(second, "Global hardware ('hw' from /etc/config): 'kv1-mini'\nhelper_pre: ran\n" +
                        std::string(kSuccess) + "\nhelper_post: ran\n");
  // Setting the ports again must change nothing; in particular the list of additional ports is
  // replaced, not extended by a second /tmp/printer.
  EXPECT_EQ(testutil::Content(r, kOctoprintConfig), kRewritten);
  // The second run's backup replaced the first one, so the settings from before the first run are
  // no longer in it.
  EXPECT_EQ(testutil::Content(r, kBackup), kRewritten);
  EXPECT_EQ(r.MetaOf(kOctoprintConfig), "f 1000 1000 0600");
}

// A re-run with nothing to change writes nothing: both files keep their
// inodes, bytes, owners and modes, and no fsync is made. The first run,
// which changed both, replaced each by a new inode.
TEST(CompleteRunTest, UnchangedRerunWritesNothing) {
  SKIP_WITHOUT_SANDBOX();
  if (access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs /usr/bin/strace (scripts/packages/faults.txt)";
  }
  Device d = SampleDevice();
  d.File("/home/pi/printer.cfg", "[printer]\nold: 1\n", 0664, 1000, 1000);
  const std::string stat =
      "stat -c '%i %u %g %a %s' /home/pi/printer.cfg /home/pi/.octoprint/config.yaml";
  d.Setup(stat + " > /root/before\n");
  // LeakSanitizer refuses to run under a tracer (sanitizer builds).
  d.After(stat + " > /root/first\n" +
          "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
          "rc=0; strace -f -qq -e trace=fsync,fdatasync," +
          testutil::TracedCallName("sync_file_range") +
          ",syncfs,sync -o /root/sync.trace "
          "\"$SANDBOX_COMMAND\" > /root/second.out 2> /root/second.err || rc=$?\n"
          "echo $rc > /root/second.status\n" +
          stat + " > /root/second\n" +
          "grep -c -E '^[0-9]+ +[a-z0-9_]+\\(' /root/sync.trace > /root/syncs || true\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(testutil::Content(r, "/root/second.status"), "0\n");
  EXPECT_EQ(StripLogPrefixes(testutil::Content(r, "/root/second.err")),
            "Global hardware ('hw' from /etc/config): 'kv1-mini'\nhelper_pre: ran\n" +
                std::string(kSuccess) + "\nhelper_post: ran\n");
  auto lines = [&](const char* file) {
    std::vector<std::string> out = Lines(testutil::Content(r, file));
    EXPECT_EQ(out.size(), 2u) << file;
    out.resize(2);
    return out;
  };
  std::vector<std::string> before = lines("/root/before");
  std::vector<std::string> first = lines("/root/first");
  std::vector<std::string> second = lines("/root/second");
  auto inode = [](const std::string& line) { return line.substr(0, line.find(' ')); };
  auto rest = [](const std::string& line) { return line.substr(line.find(' ')); };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(inode(first[i]), inode(before[i])) << i;
    EXPECT_EQ(second[i], first[i]) << i;
  }
  EXPECT_EQ(rest(first[0]), " 0 0 644 " + std::to_string(d.Find(kTemplate)->content.size()));
  EXPECT_EQ(rest(first[1]), " 1000 1000 600 " + std::to_string(std::string(kRewritten).size()));
  EXPECT_EQ(testutil::Content(r, "/root/syncs"), "0\n") << testutil::Content(r, "/root/sync.trace");
  EXPECT_EQ(testutil::Content(r, "/home/pi/printer.cfg"), d.Find(kTemplate)->content);
  EXPECT_EQ(testutil::Content(r, kOctoprintConfig), kRewritten);
  // The backup is made on every run: now it holds the unchanged file.
  EXPECT_EQ(testutil::Content(r, kBackup), kRewritten);
  EXPECT_EQ(r.MetaOf(kBackup), "f 1000 1000 0600");
}

// The settings file of a board whose pi has it in another of pi's groups:
// pi's child has pi's groups, so the new file keeps the group.
TEST(CompleteRunTest, SettingsInAnotherOfPisGroupsKeepTheirGroup) {
  SKIP_WITHOUT_SANDBOX();
  Device d = SampleDevice();
  d.Setup(testutil::kPiAccount);
  d.File(kOctoprintConfig, Original(d), 0640, 1000, 27);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.MetaOf(kOctoprintConfig), "f 1000 27 0640");
  EXPECT_EQ(testutil::Content(r, kOctoprintConfig), kRewritten);
  EXPECT_EQ(testutil::Content(r, kBackup), Original(d));
}

TEST(CompleteRunTest, SettingsThatCannotBeChangedAreFatal) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::function<void(Device&)> prepare;
    std::string line;  // the fatal line; a trailing "*" matches any rest
  } cases[] = {
      {"settings file missing", [](Device& d) { d.Remove(kOctoprintConfig); },
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: open "
       "/home/pi/.octoprint/config.yaml: no such file or directory"},
      {"settings file a link",
       [](Device& d) { d.Symlink(kOctoprintConfig, "/etc/config", 1000, 1000); },
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: open "
       "/home/pi/.octoprint/config.yaml: too many levels of symbolic links"},
      {"root is a list",
       [](Device& d) { d.File(kOctoprintConfig, "- a\n- b\n", 0600, 1000, 1000); },
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: [1:1] sequence was used "
       "where mapping is expected*"},
      {"serial is a text",
       [](Device& d) { d.File(kOctoprintConfig, "serial: abc\n", 0600, 1000, 1000); },
       "Can't change in Octoprint config: serial.port: cannot use property selector on non "
       "map/struct types: string: property not found: port"},
      {"serial is a boolean",
       [](Device& d) { d.File(kOctoprintConfig, "serial: true\n", 0600, 1000, 1000); },
       "Can't change in Octoprint config: serial.port: cannot use property selector on non "
       "map/struct types: bool: property not found: port"},
      // The new file would get the old one's owner and group, which pi
      // cannot give it: refused before the backup.
      {"settings file root's",
       [](Device& d) {
         d.Setup(testutil::kPiAccount);
         d.File(kOctoprintConfig, Original(d), 0644, 0, 0);
       },
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: chown "
       "/home/pi/.octoprint/config.yaml: owner root (0) and group root (0) cannot be kept by pi "
       "(1000); make it pi's own and of one of pi's groups (chown pi:pi "
       "/home/pi/.octoprint/config.yaml), then run again"},
      {"settings file root's, in pi's group",
       [](Device& d) {
         d.Setup(testutil::kPiAccount);
         d.File(kOctoprintConfig, Original(d), 0664, 0, 1000);
       },
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: chown "
       "/home/pi/.octoprint/config.yaml: owner root (0) and group pi (1000) cannot be kept by pi "
       "(1000); make it pi's own and of one of pi's groups (chown pi:pi "
       "/home/pi/.octoprint/config.yaml), then run again"},
      {"settings file pi's, in a group not pi's",
       [](Device& d) {
         d.Setup(testutil::kPiAccount);
         d.File(kOctoprintConfig, Original(d), 0640, 1000, 4242);
       },
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: chown "
       "/home/pi/.octoprint/config.yaml: owner pi (1000) and group 4242 cannot be kept by pi "
       "(1000); make it pi's own and of one of pi's groups (chown pi:pi "
       "/home/pi/.octoprint/config.yaml), then run again"},
      {"settings file not UTF-8",
       [](Device& d) { d.File(kOctoprintConfig, "name: Pr\xfcsa\n", 0600, 1000, 1000); },
       "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: [1:9] invalid leading UTF-8 "
       "octet: the file is not UTF-8 text; save it as UTF-8 (iconv -t UTF-8, say) and run "
       "again\n*"},
  };
  for (const Case& c : cases) {
    Device d = SampleDevice();
    c.prepare(d);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.exit_status, 1);
    std::string log = StripLogPrefixes(r.stderr_text);
    // The fatal line is the last thing written; nothing ran after it.
    size_t at = log.find("Can't ");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at);
    if (c.line.back() == '*') {
      EXPECT_EQ(line.substr(0, c.line.size() - 1), c.line.substr(0, c.line.size() - 1)) << line;
    } else {
      EXPECT_EQ(line, c.line + "\n");
    }
    EXPECT_EQ(log.find(kSuccess), std::string::npos);
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    // The settings file is untouched and no backup is made.
    const testutil::Entry* before = d.Find(kOctoprintConfig);
    const testutil::Entry* after = r.Find(kOctoprintConfig);
    ASSERT_EQ(before == nullptr, after == nullptr);
    if (before != nullptr) {
      EXPECT_EQ(testutil::Meta(*after), testutil::Meta(*before));
      EXPECT_EQ(after->content, before->content);
    }
    EXPECT_EQ(r.Find(kBackup), nullptr);
  }
}

TEST(CompleteRunTest, FailedSaveIsFatalAndKeepsTheSettings) {
  SKIP_WITHOUT_SANDBOX();
  Device d = SampleDevice();
  // The settings directory turns read-only once the path table is done.
  d.WorkFile("helper_pre",
             "#!/bin/bash\nmount --bind /home/pi/.octoprint /home/pi/.octoprint\n"
             "mount -o remount,bind,ro /home/pi/.octoprint\n",
             0755);
  // The bind mount makes the directory a mount of its own, so the read-only remount affects it
  // alone. The settings can still be read and changed in memory, and the run fails only at the
  // save.
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 1);
  std::string log = StripLogPrefixes(r.stderr_text);
  const std::string fatal =
      "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: open "
      "/home/pi/.octoprint/config.yaml: read-only file system\n";
  // Guards the subtraction below: the sizes are unsigned, and a log shorter than the message would
  // wrap round to a huge offset and make substr throw.
  ASSERT_GE(log.size(), fatal.size());
  EXPECT_EQ(log.substr(log.size() - fatal.size()), fatal) << log;
  // cp said why the backup could not be made; the save went on and failed.
  EXPECT_NE(log.find("cp: "), std::string::npos) << log;
  EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
  EXPECT_EQ(testutil::Content(r, kOctoprintConfig), Original(d));
  EXPECT_EQ(r.MetaOf(kOctoprintConfig), "f 1000 1000 0600");
  EXPECT_EQ(r.Find(kBackup), nullptr);
}

}  // namespace
}  // namespace installer
