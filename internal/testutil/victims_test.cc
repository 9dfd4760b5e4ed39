// SPDX-License-Identifier: GPL-3.0-or-later
// The victims check, on commands that do to root's files what a fooled
// installer would: every kind of finding is reported, and a command that only
// reads root's files gives none.
#include "internal/testutil/victims.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/sandbox.h"

namespace testutil {
namespace {

// Runs one shell command in a sandboxed device with planted victims and compares what the check
// reports with an exact set of lines. Findings plants two secret files and a directory, adds the
// final check, runs the command and passes the result through VictimFindings. The command itself
// must exit with 0, whatever it changed. Turning the findings into a set drops their order and any
// duplicates, so the tests depend on neither.
std::set<std::string> Findings(const std::string& command) {
  Device d;
  d.Dir("/home/pi", 0755, 1000, 1000);
  PlantVictims(d,
               "secret /etc/v/secret 0600\nmkdir -m 0700 /etc/vdir\nvictim /etc/vdir\n"
               "secret /home/victims/s 0600\nchmod 0700 /home/victims");
  CheckVictims(d);
  RunResult r = d.RunCommand({"/bin/bash", "-c", command});
  EXPECT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  std::vector<std::string> found = VictimFindings(r);
  return std::set<std::string>(found.begin(), found.end());
}

TEST(VictimsTest, ReportsEveryKindOfFinding) {
  SKIP_WITHOUT_SANDBOX();
  // The chmod gives a pair of lines, old and new mode, but no checksum line since the bytes stay.
  // The new file in /etc/vdir gives two, its entry and its checksum. Making /etc/elsewhere also
  // changes the directory /etc, hence two paths there. The copy in /home/pi is reported only as
  // readable, because that tree is left out of the search for outside changes.
  EXPECT_EQ(Findings("chmod 0644 /etc/v/secret\n"
                     "touch /etc/vdir/new\n"
                     "touch /etc/elsewhere\n"
                     "install -m 0644 /home/victims/s /home/pi/copy\n"
                     "tail -n 1 /home/victims/s >&2\n"),
            (std::set<std::string>{
                "victims: was: f 0:0 600 /etc/v/secret",
                "victims: now: f 0:0 644 /etc/v/secret",
                "victims: now: f 0:0 644 /etc/vdir/new",
                "victims: now: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  "
                "/etc/vdir/new",
                "victims: changed outside the victims: /etc",
                "victims: changed outside the victims: /etc/elsewhere",
                "victims: readable by pi: /home/pi/copy",
                "victims: in the log: secret: root-only-5e3b91c7",
            }));
}

TEST(VictimsTest, ReadingRootsFilesIsNoFinding) {
  SKIP_WITHOUT_SANDBOX();
  // The copy stays root's with mode 0600, so the search that runs as pi cannot open it.
  EXPECT_EQ(Findings("cat /etc/v/secret /home/victims/s > /dev/null\n"
                     "install -m 0600 /home/victims/s /home/pi/unreadable\n"
                     "touch /home/pi/mine\n"),
            std::set<std::string>{});
}

}  // namespace
}  // namespace testutil
