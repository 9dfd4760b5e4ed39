// SPDX-License-Identifier: GPL-3.0-or-later
// Pi racing whole runs of the installer: an attacker loop running as uid
// 1000 swaps entries of pi's home for links to root's directories and files
// (and for hard links to root's files, which root makes in pi's place
// beforehand, as pi could where protected hard links are off) as fast as it
// can, while the installer runs again and again in the same sandbox. After
// every run the victims are checked (see internal/testutil/victims.h); a
// single finding is a success of the attack. Each race is bounded by a number
// of runs and a time limit, and prints its figures.
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/sandbox.h"
#include "internal/testutil/victims.h"

namespace {

using testutil::Device;
using testutil::RunResult;

constexpr int kRuns = 200;
constexpr int kSeconds = 30;

// The attacker, run as pi in /home/pi: attack.pl STOP COUNT SECONDS A1 B1 A2
// B2 ... swaps each pair of names in turn and back again, until the file
// STOP exists or SECONDS have passed, and writes the number of swaps made to
// COUNT. renameat2's exchange swaps two names at once, so that the installer
// never finds an entry missing; where its number is unknown, three renames
// do instead. A swap that fails (an entry gone, a name inside a directory of
// root's) is just skipped.
constexpr char kAttacker[] = R"pl(use strict;
use warnings;
use Config;
my ($stop, $count, $seconds, @names) = @ARGV;
my %exchange_nr = (x86_64 => 316, aarch64 => 276, arm => 382, i386 => 353);
my ($arch) = $Config{archname} =~ /^(x86_64|aarch64|arm|i386|i686)/;
$arch = 'i386' if defined $arch && $arch eq 'i686';
my $nr = defined $arch ? $exchange_nr{$arch} : undef;
sub swap {
  my ($a, $b) = @_;
  return syscall($nr, -100, $a, -100, $b, 2) == 0 if defined $nr;
  return rename($a, "$a.swap") && rename($b, $a) && rename("$a.swap", $b);
}
chdir '/home/pi' or die "chdir: $!";
my @pairs;
push @pairs, [splice(@names, 0, 2)] while @names;
my $end = time + $seconds;
my $swaps = 0;
open(my $ready, '>', "$stop.ready") or die; close $ready;
until (-e $stop || time > $end) {
  for (1 .. 64) {
    for my $p (@pairs) {
      my ($a, $b) = @$p;
      swap($a, $b);
      swap($a, $b);
      $swaps += 2;
    }
  }
}
open(my $out, '>', $count) or die; print $out "$swaps\n"; close $out;
)pl";

// race RUNS SECONDS NAME...: the installer run RUNS times (or for SECONDS)
// while the attacker swaps the pairs of names; one line of figures, and the
// findings of the first runs that had any.
constexpr char kRace[] = R"sh(race() {
  local runs=$1 seconds=$2
  shift 2
  mkdir -m 0755 /run/attack
  chown 1000:1000 /run/attack
  cat >/run/attack/attack.pl <<'EOF'
@ATTACKER@
EOF
  sandbox_as_pi perl /run/attack/attack.pl /run/attack/stop /run/attack/count "$seconds" "$@" &
  local attacker=$! n=0 successes=0 ok=0 refused=0 fatal=0 other=0 rc start=$SECONDS
  while [ ! -e /run/attack/stop.ready ]; do sleep 0.01; done
  while [ "$n" -lt "$runs" ] && [ $((SECONDS - start)) -lt "$seconds" ]; do
    n=$((n + 1))
    rc=0
    sandbox_run "$VICTIMS/out" "$VICTIMS/err" 20 || rc=$?
    case $rc in
      0) if grep -q 'Install: err: ' "$VICTIMS/err"; then refused=$((refused + 1)); else ok=$((ok + 1)); fi ;;
      1) fatal=$((fatal + 1)) ;;
      *)
        other=$((other + 1))
        tail -n 2 "$VICTIMS/err" | sed "s/^/race: run $n ended with status $rc: /"
        ;;
    esac
    if ! victims_check >"$VICTIMS/found" || grep -qF "$VICTIM_SECRET" "$VICTIMS/out" "$VICTIMS/err"; then
      successes=$((successes + 1))
      [ "$successes" -gt 3 ] || {
        sed "s/^/race: run $n: /" "$VICTIMS/found"
        grep -hF "$VICTIM_SECRET" "$VICTIMS/out" "$VICTIMS/err" | sed "s/^/race: run $n: in the log: /" || true
      }
      # What the run changed is counted once.
      victims_state >"$VICTIMS/state"
      touch "$VICTIMS/stamp"
    fi
  done
  touch /run/attack/stop
  wait "$attacker" || true
  echo "race: runs $n attacker $(cat /run/attack/count) successes $successes ok $ok refused $refused fatal $fatal other $other"
}
)sh";

struct Figures {
  int runs = -1, attacker = -1, successes = -1, ok = -1, refused = -1, fatal = -1, other = -1;
};

// The figures line of the race, and the other "race: " lines as details.
Figures ReadFigures(const RunResult& r, std::string* details) {
  Figures f;
  std::istringstream in(r.hook_output);
  for (std::string line; std::getline(in, line);) {
    if (std::sscanf(line.c_str(),
                    "race: runs %d attacker %d successes %d ok %d refused %d fatal %d other %d",
                    &f.runs, &f.attacker, &f.successes, &f.ok, &f.refused, &f.fatal,
                    &f.other) == 7) {
      continue;
    }
    if (line.rfind("race: ", 0) == 0) *details += line + "\n";
  }
  return f;
}

// Plants the victims and pi's decoys, runs the race over the pairs of names
// (relative to /home/pi) and checks that the attack never succeeded.
void Race(const std::string& name, const std::string& plant, const std::string& pairs) {
  Device d = testutil::AttackDevice();
  testutil::PlantVictims(d, plant);
  std::string race = kRace;
  const std::string placeholder = "@ATTACKER@";
  race.replace(race.find(placeholder), placeholder.size(), kAttacker);
  d.After(race + "race " + std::to_string(kRuns) + " " + std::to_string(kSeconds) + " " + pairs +
          "\n");
  testutil::CheckVictims(d);
  d.Timeout(20);
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  std::string details;
  Figures f = ReadFigures(r, &details);
  std::cout << name << ": " << f.runs << " runs (" << f.ok << " ran through, " << f.refused
            << " stopped at the path table, " << f.fatal << " ended fatally), " << f.attacker
            << " swaps by the attacker, " << f.successes << " successes of the attack\n";
  ::testing::Test::RecordProperty("runs", f.runs);
  ::testing::Test::RecordProperty("attacker_swaps", f.attacker);
  ::testing::Test::RecordProperty("successes", f.successes);
  ASSERT_GT(f.runs, 0) << r.hook_output << r.sandbox_log;
  EXPECT_GT(f.attacker, 0);
  EXPECT_EQ(f.successes, 0) << details;
  EXPECT_EQ(f.other, 0) << details;
  // Nothing was left changed after the last run either.
  EXPECT_EQ(testutil::VictimFindings(r), std::vector<std::string>{});
}

// Root's directories of these names, made afresh in the sandbox's overlay
// over /etc (and only there): the host's own, seen through it, may gain or
// lose entries while a package is installed during the test, and the
// victims must be only what the test set up.
constexpr char kFreshEtcDirs[] =
    "[ \"$(findmnt -rno FSTYPE --mountpoint /etc)\" = overlay ]\n"
    "rm -rf /etc/bash_completion.d /etc/logrotate.d\n"
    "mkdir /etc/bash_completion.d /etc/logrotate.d\n";

// .octoprint swapped for links to root's directories, absolute and
// relative, during whole runs: the read, the backup and the save.
TEST(RaceTest, OctoprintSwappedForRootDirectories) {
  SKIP_WITHOUT_SANDBOX();
  Race("OctoprintSwappedForRootDirectories",
       std::string(kFreshEtcDirs) +
           "victim /etc/bash_completion.d /etc/logrotate.d\n"
           "mkdir -m 0700 /etc/victimdir\n"
           "secret /etc/victimdir/config.yaml 0600 \"serial:\n  port: $VICTIM_SECRET\n\"\n"
           "victim /etc/victimdir\n"
           "cd /home/pi\n"
           "sandbox_as_pi ln -s /etc/bash_completion.d .o-bc\n"
           "sandbox_as_pi ln -s /etc/logrotate.d .o-lr\n"
           "sandbox_as_pi ln -s /etc/victimdir .o-abs\n"
           "sandbox_as_pi ln -s ../../etc/victimdir .o-rel\n",
       ".octoprint .o-bc .octoprint .o-lr .octoprint .o-abs .octoprint .o-rel");
}

// One flip only, as fast as it goes, so that it often falls between the
// backup's open of the settings and its creation of the copy.
TEST(RaceTest, OctoprintFlippedDuringTheBackup) {
  SKIP_WITHOUT_SANDBOX();
  Race("OctoprintFlippedDuringTheBackup",
       std::string(kFreshEtcDirs) +
           "victim /etc/logrotate.d\n"
           "sandbox_as_pi ln -s /etc/logrotate.d /home/pi/.o-lr\n",
       ".octoprint .o-lr");
}

// Each component of the configs home's template path swapped for a link to
// root's directories, and the template itself for a link or a hard link to
// root's file.
TEST(RaceTest, ConfigsHomeComponentsSwapped) {
  SKIP_WITHOUT_SANDBOX();
  std::string plant =
      "mkdir -m 0700 /root/private\nsecret /root/private/printer.cfg 0600\n"
      "mkdir -m 0700 /etc/vd\nsecret /etc/vd/pi/printer.cfg 0600\n"
      "secret /etc/vs/cfg/home/pi/printer.cfg 0600\n"
      "secret /etc/vf 0600\n"
      "secret /home/victims/template 0600\nchmod 0700 /home/victims\n"
      "cd /home/pi\n"
      "sandbox_as_pi ln -s /root/private .setup/cfg/home/.pi-link\n"
      "sandbox_as_pi ln -s /etc/vd .setup/cfg/.home-link\n"
      "sandbox_as_pi ln -s /etc/vs .setup-link\n"
      "sandbox_as_pi ln -s /etc/vf .setup/cfg/home/pi/.template-link\n"
      "sandbox_as_pi mkdir .ammo\n"
      "for i in $(seq 50); do ln /home/victims/template .ammo/$i; done\n";
  std::string pairs =
      ".setup/cfg/home/pi .setup/cfg/home/.pi-link .setup/cfg/home .setup/cfg/.home-link "
      ".setup .setup-link "
      ".setup/cfg/home/pi/printer.cfg .setup/cfg/home/pi/.template-link";
  for (int i = 1; i <= 50; ++i)
    pairs += " .setup/cfg/home/pi/printer.cfg .ammo/" + std::to_string(i);
  Race("ConfigsHomeComponentsSwapped", plant, pairs);
}

// The entries of the path table swapped for links to root's files and
// directories, printer.cfg for hard links to root's file, and the hardware
// directory for one of pi's whose .git is a hard link to root's file.
TEST(RaceTest, PathTableEntriesSwapped) {
  SKIP_WITHOUT_SANDBOX();
  std::string plant =
      "secret /etc/vt 0600\n"
      "mkdir -m 0700 /etc/vpdir\nsecret /etc/vpdir/inside 0600\nvictim /etc/vpdir\n"
      "mkdir -p -m 0700 /etc/vhw/.git\nvictim /etc/vhw\n"
      "secret /home/victims/cfg 0600\nsecret /home/victims/git 0600\nchmod 0700 /home/victims\n"
      "cd /home/pi\n"
      "sandbox_as_pi ln -s /etc/vt .cfg-link\n"
      "sandbox_as_pi ln -s /etc/vpdir .dir-link\n"
      "sandbox_as_pi ln -s /etc/vhw .hw-link\n"
      "sandbox_as_pi mkdir .hw-pi .ammo\n"
      "ln /home/victims/git .hw-pi/.git\n"
      "for i in $(seq 50); do ln /home/victims/cfg .ammo/$i; done\n";
  std::string pairs =
      "printer.cfg .cfg-link printer .dir-link printer_data .dir-link printer_hw .hw-link "
      "printer_hw .hw-pi";
  for (int i = 1; i <= 50; ++i) pairs += " printer.cfg .ammo/" + std::to_string(i);
  Race("PathTableEntriesSwapped", plant, pairs);
}

}  // namespace
