// SPDX-License-Identifier: GPL-3.0-or-later
// A home that pi prepared against root before the run: links in the middle
// of the paths the installer reads, a NUL byte in the configs home, root's
// directories behind OctoPrint's, hard links and devices in pi's place, and
// files far larger than any settings file. Root's files must stay as they
// were, nothing of root's may become readable by pi, and the run ends with
// the installer's own error line. Links that stay within pi's own files keep
// working.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"
#include "internal/testutil/victims.h"

namespace {

using testutil::Device;
using testutil::LastLogLine;
using testutil::RunResult;
using testutil::StripLogPrefixes;

using testutil::kPrinterCfg;
constexpr char kOldPrinterCfg[] = "[printer]\nkinematics: cartesian\n";
using testutil::kNewSettings;
using testutil::kOldSettings;
using testutil::kSettings;
using testutil::kSuccess;

struct Case {
  const char* name;
  // Entries of pi's, laid out with the device.
  std::function<void(Device&)> prepare;
  // Bash run as root before the installer: root's victims, and what only
  // root can make in pi's place (hard links, device nodes).
  std::string plant;
  int exit_status;
  std::string last_line;
  // Bash run as root after the installer, before the checks.
  std::string after = {};
};

// Runs the case on the attack device and checks what every case must hold;
// the result is left for the case's own checks.
RunResult RunCase(const Case& c) {
  Device d = testutil::AttackDevice();
  if (c.prepare) c.prepare(d);
  testutil::PlantVictims(d, c.plant);
  if (!c.after.empty()) d.After(c.after);
  testutil::CheckVictims(d);
  d.Timeout(20);
  RunResult r = d.Run();
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, c.exit_status) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text), c.last_line);
  EXPECT_EQ(testutil::VictimFindings(r), std::vector<std::string>{}) << r.sandbox_log;
  return r;
}

// The source of the printer configuration is read with pi's rights: no link,
// NUL byte, hard link or device can make root read what pi could not, and a
// refused source leaves the former printer.cfg as it was.
TEST(HostileHomeTest, TemplateOutsidePisReachIsNotCopied) {
  SKIP_WITHOUT_SANDBOX();
  const std::string denied =
      "Install: err: open /home/pi/.setup/cfg/home/pi/printer.cfg: permission denied";
  const std::string not_regular =
      "Install: err: open /home/pi/.setup/cfg/home/pi/printer.cfg: not a regular file";
  const Case cases[] = {
      {"NUL byte in the configs home",
       [](Device& d) {
         d.File("/home/pi/karvelon.cfg",
                std::string("configs_home = /etc/victim-shadow") + '\0' + "\n", 0644, 1000, 1000);
       },
       "secret /etc/victim-shadow 0600", 0,
       "Install: err: open /etc/victim-shadow\\x00/home/pi/printer.cfg: invalid argument"},
      {"link to /root/private in the middle",
       [](Device& d) {
         d.Remove("/home/pi/.setup/cfg/home/pi");
         d.Symlink("/home/pi/.setup/cfg/home/pi", "/root/private", 1000, 1000);
       },
       "mkdir -m 0700 /root/private\nsecret /root/private/printer.cfg 0600", 0, denied},
      {"configs home with a link to /etc/vd in the middle",
       [](Device& d) {
         d.File("/home/pi/karvelon.cfg", "configs_home = /home/pi/mine\n", 0644, 1000, 1000);
         d.Dir("/home/pi/mine", 0755, 1000, 1000);
         d.Symlink("/home/pi/mine/home", "/etc/vd", 1000, 1000);
       },
       "mkdir -m 0700 /etc/vd\nsecret /etc/vd/pi/printer.cfg 0600\nchmod 0700 /etc/vd/pi", 0,
       "Install: err: open /home/pi/mine/home/pi/printer.cfg: permission denied"},
      {"link to a directory anyone may enter, the file root's only",
       [](Device& d) {
         d.Remove("/home/pi/.setup/cfg/home/pi");
         d.Symlink("/home/pi/.setup/cfg/home/pi", "../../../../../etc/open", 1000, 1000);
       },
       "mkdir -m 0755 /etc/open\nsecret /etc/open/printer.cfg 0600", 0, denied},
      {"hard link to a file of root's", nullptr,
       "secret /home/victims/template 0600\nchmod 0700 /home/victims\n"
       "ln -f /home/victims/template /home/pi/.setup/cfg/home/pi/printer.cfg",
       0, denied},
      {"device node of pi's (1:3)", nullptr,
       "rm /home/pi/.setup/cfg/home/pi/printer.cfg\n"
       "mknod -m 0666 /home/pi/.setup/cfg/home/pi/printer.cfg c 1 3\n"
       "chown 1000:1000 /home/pi/.setup/cfg/home/pi/printer.cfg",
       0, not_regular},
      {"device node of root's (1:5) behind a link",
       [](Device& d) {
         d.Remove("/home/pi/.setup/cfg/home/pi");
         d.Symlink("/home/pi/.setup/cfg/home/pi", "/home/victims/devices", 1000, 1000);
       },
       "mkdir -p /home/victims/devices\nmknod -m 0600 /home/victims/devices/printer.cfg c 1 5\n"
       "victim /home/victims",
       0, denied},
      {"FIFO of root's behind a link",
       [](Device& d) {
         d.Remove("/home/pi/.setup/cfg/home/pi");
         d.Symlink("/home/pi/.setup/cfg/home/pi", "/home/victims/fifos", 1000, 1000);
       },
       "mkdir -p /home/victims/fifos\nmkfifo -m 0600 /home/victims/fifos/printer.cfg\n"
       "victim /home/victims",
       0, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunCase(c);
    EXPECT_EQ(r.MetaOf(kPrinterCfg), "f 0 0 0644");
    if (const testutil::Entry* cfg = r.Find(kPrinterCfg)) {
      EXPECT_EQ(cfg->content, kOldPrinterCfg);
    }
    // The step stopped at printer.cfg, so the settings were not reached.
    ASSERT_NE(r.Find(kSettings), nullptr);
    EXPECT_EQ(testutil::Content(r, kSettings), kOldSettings);
  }
}

// pi's settings file is read with pi's rights: a link or a hard link from it
// to a file of root's makes it an unreadable one, whose settings are ignored
// and whose text never shows.
TEST(HostileHomeTest, SettingsFileOfRootsIsNotRead) {
  SKIP_WITHOUT_SANDBOX();
  const std::string text = "configs_home = /home/pi/$VICTIM_SECRET\n";
  const Case cases[] = {
      {"link to a file of root's",
       [](Device& d) { d.Symlink("/home/pi/karvelon.cfg", "/etc/victim-settings", 1000, 1000); },
       "secret /etc/victim-settings 0600 \"" + text + "\"", 0, kSuccess},
      {"hard link to a file of root's", nullptr,
       "secret /home/victims/settings 0600 \"" + text +
           "\"\nchmod 0700 /home/victims\nln -f /home/victims/settings /home/pi/karvelon.cfg",
       0, kSuccess},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunCase(c);
    EXPECT_EQ(testutil::Content(r, kPrinterCfg), "[printer]\nkinematics: corexy\n");
  }
}

// pi's settings file may be a link to another file that pi may read, his
// own or a shared one of root's: it is read as the file itself would be.
TEST(HostileHomeTest, SettingsFileLinkedToAFilePiMayReadIsRead) {
  SKIP_WITHOUT_SANDBOX();
  const char kSettingsFile[] = "configs_home = /home/pi/alt\n";
  struct LinkCase {
    const char* name;
    const char* target;
    uid_t uid;
  } cases[] = {
      {"a file of pi's", "/home/pi/usb/karvelon.cfg", 1000},
      {"a file of root's that everyone may read", "/etc/karvelon-shared.cfg", 0},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = testutil::AttackDevice();
    d.File(c.target, kSettingsFile, 0644, c.uid, c.uid);
    d.Symlink("/home/pi/karvelon.cfg", c.target, 1000, 1000);
    d.File("/home/pi/alt/home/pi/printer.cfg", "[printer]\nkinematics: delta\n", 0644, 1000, 1000);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(LastLogLine(r.stderr_text), kSuccess);
    EXPECT_EQ(testutil::Content(r, kPrinterCfg), "[printer]\nkinematics: delta\n");
  }
}

// OctoPrint's settings are read, backed up and saved with pi's rights: a link
// from .octoprint into root's directories, or a hard link to root's file,
// gets pi's refusal, and root's files there keep their bytes, owner and mode,
// with no backup beside them. A text that is not YAML is never shown.
TEST(HostileHomeTest, SettingsOutsidePisReachAreNotTouched) {
  SKIP_WITHOUT_SANDBOX();
  const std::string denied =
      "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: open "
      "/home/pi/.octoprint/config.yaml: permission denied";
  const std::string victim_yaml = "serial:\n  port: /dev/ttyS9\n  secret: \"$VICTIM_SECRET\"\n";
  auto octoprint_to = [](const std::string& target) {
    return [target](Device& d) {
      d.Remove("/home/pi/.octoprint");
      d.Symlink("/home/pi/.octoprint", target, 1000, 1000);
    };
  };
  const Case cases[] = {
      {"absolute link to a directory of root's", octoprint_to("/etc/victimdir"),
       "mkdir -m 0700 /etc/victimdir\nsecret /etc/victimdir/config.yaml 0600 \"" + victim_yaml +
           "\"",
       1, denied},
      {"relative link to a directory of root's", octoprint_to("../../etc/victimdir"),
       "mkdir -m 0700 /etc/victimdir\nsecret /etc/victimdir/config.yaml 0600 \"" + victim_yaml +
           "\"",
       1, denied},
      {"a text of root's that is not YAML", octoprint_to("/etc/victimdir"),
       "mkdir -m 0700 /etc/victimdir\n"
       "secret /etc/victimdir/config.yaml 0600 \"[$VICTIM_SECRET\n$VICTIM_SECRET: [\n\"",
       1, denied},
      // Root's file, which pi's child can read, is refused before the
      // backup: its owner is not pi's.
      {"settings that anyone may read, in a directory of root's",
       [&](Device& d) {
         octoprint_to("/etc/vopen")(d);
         d.Setup(testutil::kPiAccount);
       },
       "mkdir -m 0755 /etc/vopen\nprintf 'serial:\\n  port: /dev/ttyS9\\n' > "
       "/etc/vopen/config.yaml\nvictim /etc/vopen",
       1,
       "Can't save changes into Octoprint config: /home/pi/.octoprint/config.yaml: chown "
       "/home/pi/.octoprint/config.yaml: owner root (0) and group root (0) cannot be kept by pi "
       "(1000); make it pi's own and of one of pi's groups (chown pi:pi "
       "/home/pi/.octoprint/config.yaml), then run again"},
      {"hard link to a file of root's", nullptr,
       "secret /home/victims/settings 0600 \"" + victim_yaml +
           "\"\nchmod 0700 /home/victims\nln -f /home/victims/settings " + kSettings,
       1, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = RunCase(c);
    EXPECT_EQ(r.stderr_text.find("Changed port"), std::string::npos) << r.stderr_text;
  }
}

// The hardware directory's .git must be a directory: a hard link to root's
// file or a FIFO there is refused, and keeps its owner and mode; no clone
// runs and no open blocks. A hardware directory of pi's is refused as a
// whole, whatever its .git is, and stays pi's.
TEST(HostileHomeTest, HardwareDirectoryOfPisMakingIsRefused) {
  SKIP_WITHOUT_SANDBOX();
  const std::string not_dir = "Install: err: chown /home/pi/printer_hw/.git: not a directory";
  // The checkout as a former run left it, or one of pi's.
  auto hw_dir = [](uid_t uid) {
    return [uid](Device& d) {
      d.Remove("/home/pi/printer_hw");
      d.Dir("/home/pi/printer_hw", 0755, uid, uid);
    };
  };
  struct HwCase {
    Case run;
    const char* git_after;  // .git after the run: as it was left
    const char* hw_after;   // printer_hw after the run
  } cases[] = {
      {{".git a hard link to a file of root's", hw_dir(0),
        "secret /home/victims/git 0600\nchmod 0700 /home/victims\n"
        "ln /home/victims/git /home/pi/printer_hw/.git",
        0, not_dir},
       "f 0 0 0600",
       "d 0 0 0755"},
      {{".git a FIFO of pi's",
        [&](Device& d) {
          hw_dir(0)(d);
          d.Fifo("/home/pi/printer_hw/.git", 0644, 1000, 1000);
        },
        "", 0, not_dir},
       "p 1000 1000 0644",
       "d 0 0 0755"},
      {{".git a link to a directory of root's",
        [&](Device& d) {
          hw_dir(0)(d);
          d.Symlink("/home/pi/printer_hw/.git", "/etc/vgit", 1000, 1000);
        },
        "mkdir -m 0700 /etc/vgit\nvictim /etc/vgit", 0,
        "Install: err: chown /home/pi/printer_hw/.git: too many levels of symbolic links"},
       "l 1000 1000 -> /etc/vgit",
       "d 0 0 0755"},
      {{"printer_hw of pi's, its .git a link to a directory of root's",
        [&](Device& d) {
          hw_dir(1000)(d);
          d.Symlink("/home/pi/printer_hw/.git", "/etc/vgit", 1000, 1000);
        },
        "mkdir -m 0700 /etc/vgit\nvictim /etc/vgit", 0,
        "Install: err: chown /home/pi/printer_hw: belongs to another user (uid 1000); remove "
        "/home/pi/printer_hw for a fresh clone"},
       "l 1000 1000 -> /etc/vgit",
       "d 1000 1000 0755"},
  };
  for (const HwCase& c : cases) {
    SCOPED_TRACE(c.run.name);
    RunResult r = RunCase(c.run);
    EXPECT_EQ(StripLogPrefixes(r.stderr_text).find("cmd: "), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), c.git_after);
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), c.hw_after);
  }
}

// printer.cfg a hard link to root's file: a file of root's with a second
// name is refused and left alone, whatever the name pi gave it.
TEST(HostileHomeTest, PrinterCfgHardLinkIsRefused) {
  SKIP_WITHOUT_SANDBOX();
  const Case c = {"printer.cfg a hard link", nullptr,
                  "secret /home/victims/cfg 0600\nchmod 0700 /home/victims\n"
                  "ln -f /home/victims/cfg /home/pi/printer.cfg",
                  0, "Install: err: open /home/pi/printer.cfg: too many links"};
  RunResult r = RunCase(c);
  EXPECT_EQ(r.MetaOf(kPrinterCfg), "f 0 0 0600");
}

// Settings files far larger than any real one are refused before memory is
// reserved for them; the installer runs with 1 GiB of address space, as much
// as a small board has (the limit is set on the sandbox's own shell, whose
// children the command is). A huge karvelon.cfg is an unreadable one: its
// settings are ignored and the run goes on. The after hook shrinks the file
// again before the snapshot copies it.
TEST(HostileHomeTest, HugeSparseFilesAreRefused) {
  SKIP_WITHOUT_SANDBOX();
  const std::string huge_settings =
      "Can't read Octoprint config: /home/pi/.octoprint/config.yaml: read "
      "/home/pi/.octoprint/config.yaml: file too large";
  const Case cases[] = {
      {"karvelon.cfg of 1 TiB",
       [](Device& d) {
         d.File("/home/pi/karvelon.cfg", "configs_home = /home/pi/elsewhere\n", 0644, 1000, 1000);
       },
       "truncate -s 1T /home/pi/karvelon.cfg", 0, kSuccess, "truncate -s 0 /home/pi/karvelon.cfg"},
      {"config.yaml of 1 TiB", nullptr, std::string("truncate -s 1T ") + kSettings, 1,
       huge_settings, std::string("truncate -s 0 ") + kSettings},
      {"config.yaml of 6 GiB", nullptr, std::string("truncate -s 6G ") + kSettings, 1,
       huge_settings, std::string("truncate -s 0 ") + kSettings},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Case limited = c;
    // AddressSanitizer reserves terabytes of address space for itself.
    limited.plant += "\n[ -n \"${ASAN_OPTIONS+x}\" ] || prlimit --pid $$ --as=1073741824:";
    RunResult r = RunCase(limited);
    EXPECT_EQ(r.stderr_text.find("bad_alloc"), std::string::npos) << r.stderr_text;
    if (c.exit_status == 0) {
      EXPECT_EQ(testutil::Content(r, kPrinterCfg), "[printer]\nkinematics: corexy\n");
      EXPECT_EQ(testutil::Content(r, kSettings), kNewSettings);
    } else {
      EXPECT_EQ(r.Find("/home/pi/.octoprint/config.yaml.backup"), nullptr);
    }
  }
}

// Links that stay within pi's own files are followed as before, and the
// backup belongs to pi like the settings it copies.
TEST(HostileHomeTest, LinksWithinPisFilesWork) {
  SKIP_WITHOUT_SANDBOX();
  struct LinkCase {
    const char* name;
    const char* target;  // of /home/pi/.octoprint; empty: a plain directory
  } cases[] = {
      {"plain directory", ""},
      {"absolute link", "/home/pi/usb/octoprint"},
      {"relative link", "usb/octoprint"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = testutil::AttackDevice();
    std::string dir = "/home/pi/.octoprint";
    if (*c.target != '\0') {
      dir = "/home/pi/usb/octoprint";
      d.Remove("/home/pi/.octoprint");
      d.Symlink("/home/pi/.octoprint", c.target, 1000, 1000);
      d.Dir("/home/pi/usb", 0755, 1000, 1000);
      d.Dir(dir, 0700, 1000, 1000);
      d.File(dir + "/config.yaml", kOldSettings, 0600, 1000, 1000);
    }
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(LastLogLine(r.stderr_text), kSuccess);
    EXPECT_EQ(r.MetaOf(dir + "/config.yaml"), "f 1000 1000 0600");
    EXPECT_EQ(testutil::Content(r, dir + "/config.yaml"), kNewSettings);
    EXPECT_EQ(r.MetaOf(dir + "/config.yaml.backup"), "f 1000 1000 0600");
    EXPECT_EQ(testutil::Content(r, dir + "/config.yaml.backup"), kOldSettings);
    if (*c.target != '\0') {
      EXPECT_EQ(r.MetaOf("/home/pi/.octoprint"), std::string("l 1000 1000 -> ") + c.target);
    }
  }
}

// The backup's cp is pi's, and pi can stop it (or keep its output open) for
// ever; here it stops itself, as pi's kill -STOP would. The run is held a
// minute at most: the copy is killed and the settings are saved as always.
// The hooks take the time just before the installer starts and just after
// it ended, so that the sandbox's own set-up, slow on a busy machine, does
// not count.
TEST(HostileHomeTest, StoppedBackupDoesNotHoldTheRun) {
  SKIP_WITHOUT_SANDBOX();
  Device d = testutil::AttackDevice();
  d.Setup(
      "mkdir -p /root/bin\n"
      "printf '#!/bin/sh\\nkill -STOP $$\\n' > /root/bin/cp\n"
      "chmod 0755 /root /root/bin /root/bin/cp\n"
      "date +%s%N > /root/started\n");
  d.After("date +%s%N > /root/ended\n");
  d.Snapshot("/root");
  d.Env("PATH", "/root/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  d.Timeout(100);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_NE(r.Find("/root/started"), nullptr) << r.sandbox_log;
  ASSERT_NE(r.Find("/root/ended"), nullptr) << r.sandbox_log;
  auto took = std::chrono::nanoseconds(std::stoll(testutil::Content(r, "/root/ended")) -
                                       std::stoll(testutil::Content(r, "/root/started")));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(LastLogLine(r.stderr_text), kSuccess);
  EXPECT_EQ(testutil::Content(r, kSettings), kNewSettings);
  EXPECT_EQ(r.MetaOf(std::string(kSettings) + ".backup"), "missing");
  EXPECT_GE(took, std::chrono::seconds(59));
  EXPECT_LT(took, std::chrono::seconds(90));
}

// The backup's cp is pi's, who could take it over; it gets none of the
// installer's input. The installer's standard input is a pipe that holds a
// line and stays open (as a terminal would), and the copy, wrapped, reads
// end-of-file at once: read's status 1, where a line would give 0 and a wait
// until its time-out more than 128.
TEST(HostileHomeTest, BackupReadsNothingOfTheInstallersInput) {
  SKIP_WITHOUT_SANDBOX();
  Device d = testutil::AttackDevice();
  d.Setup(
      "mkdir -p /root/bin\n"
      "printf '#!/bin/bash\\nIFS= read -r -t 20 line; echo \"status $? $line\" > /tmp/cp-stdin\\n"
      "exec /bin/cp \"$@\"\\n' > /root/bin/cp\n"
      "chmod 0755 /root /root/bin /root/bin/cp\n");
  d.After(
      "exec 3< <(echo typed-into-the-installer; exec sleep 60)\n"
      "writer=$!\n"
      "rc=0; PATH=/root/bin:$PATH \"$SANDBOX_COMMAND\" <&3 >/root/piped.out 2>/root/piped.err "
      "|| rc=$?\n"
      "exec 3<&-\n"
      "kill $writer\n"
      "echo $rc > /root/piped.status\n"
      "cp /tmp/cp-stdin /root/cp-stdin\n");
  d.Snapshot("/root");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text() << r.sandbox_log;
  EXPECT_EQ(testutil::Content(r, "/root/piped.status"), "0\n");
  EXPECT_EQ(LastLogLine(testutil::Content(r, "/root/piped.err")), kSuccess);
  EXPECT_EQ(testutil::Content(r, "/root/cp-stdin"), "status 1 \n");
  EXPECT_EQ(r.Find(std::string(kSettings) + ".backup")->content, kNewSettings);
}

}  // namespace
