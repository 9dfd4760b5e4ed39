// SPDX-License-Identifier: GPL-3.0-or-later
// The clone of the hardware repository end to end, against the sandbox's
// HTTPS git service, with pi (uid 1000) attacking while the installer runs:
// races on the names in /home/pi, pi's own git settings, and services that
// stall, redirect to plain http or are cut off by a kill.
#include <sys/types.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/testutil/e2e_texts.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/sandbox.h"

namespace installer {
namespace {

using testutil::Content;
using testutil::Device;
using testutil::InstallErrors;
using testutil::Noise;
using testutil::RunResult;
using testutil::StandardDevice;
using testutil::StripLogPrefixes;

using testutil::kHwCfg;

// The loop that an attack runs in: up to 100 installer runs in one sandbox,
// stopped after 45 s (ScaledSeconds), each with the attacker (perl, as uid
// 1000) started before the run and stopped after it. reset puts the home
// back before each run; won, run after each, prints a line when pi got what
// the attack was after. /root/race gets "RUNS SWAPS WINS", SWAPS being how
// many times the attacker managed its swap; /root/wins the lines of the runs
// pi won.
std::string RaceLoop(const std::string& reset, const std::string& attack, const std::string& won) {
  return "cat > /tmp/attack.pl <<'EOF'\n" + attack +
         "EOF\n"
         "reset() {\n" +
         reset +
         "}\n"
         "won() {\n" +
         won +
         "}\n"
         "runs=0 swaps=0 start=$SECONDS\n"
         ": > /root/wins\n"
         "while [ $runs -lt 100 ] && [ $((SECONDS - start)) -lt " +
         std::to_string(testutil::ScaledSeconds(45)) +
         " ]; do\n"
         "  reset\n"
         "  rm -f /tmp/swaps\n"
         "  setpriv --reuid 1000 --regid 1000 --clear-groups perl /tmp/attack.pl &\n"
         "  attacker=$!\n"
         "  \"$SANDBOX_COMMAND\" >/dev/null 2>/root/last.err || true\n"
         "  kill -TERM $attacker; wait $attacker 2>/dev/null || true\n"
         "  runs=$((runs + 1))\n"
         "  swaps=$((swaps + $(cat /tmp/swaps 2>/dev/null || echo 0)))\n"
         "  w=$(won)\n"
         "  [ -z \"$w\" ] || echo \"run $runs: $(echo $w)\" >> /root/wins\n"
         "done\n"
         "echo \"$runs $swaps $(wc -l < /root/wins)\" > /root/race\n";
}

// The perl attacker's frame: body runs in a tight loop and adds to $n for
// each swap; SIGTERM writes the count to /tmp/swaps and ends it.
std::string Attacker(const std::string& body) {
  return "use strict; use Time::HiRes; my $n = 0; my %seen; my $p = '/home/pi/printer_hw';\n"
         "$SIG{TERM} = sub { open(my $f, '>', '/tmp/swaps'); print $f $n; close $f; exit 0 };\n"
         "while (1) {\n" +
         body + "}\n";
}

struct RaceFigures {
  int runs = -1, swaps = -1, wins = -1;
};

RaceFigures ReadRace(const RunResult& r) {
  RaceFigures f;
  std::istringstream in(Content(r, "/root/race"));
  in >> f.runs >> f.swaps >> f.wins;
  return f;
}

// Pi has a repository of its own with a post-checkout hook, and swaps the
// checkout for a link to it as soon as the checkout appears. Were the
// staging directory in pi's home, pi would swap it too, a moment after it
// appears: git goes on by the absolute path it made from its working
// directory, so it would then write into pi's second repository and run the
// checkout filter configured there (hooks being off does not stop that).
// Git must never write into pi's repositories nor run anything of pi's.
TEST(CloneRaceTest, SwappingInALinkToPisRepositoryRunsNothingOfPis) {
  SKIP_WITHOUT_SANDBOX();
  Device d = StandardDevice();
  d.Timeout(testutil::ScaledSeconds(90));
  const std::string reset =
      "  rm -rf /home/pi/printer_hw /home/pi/away-* /home/pi/evil /root/pwned\n"
      "  mkdir -p /home/pi/evil/.git/hooks\n"
      "  printf '#!/bin/sh\\ntouch /root/pwned\\n' > /home/pi/evil/.git/hooks/post-checkout\n"
      "  chmod 0755 /home/pi/evil/.git/hooks/post-checkout\n"
      // A repository in the place where a clone into a swapped staging
      // directory would go on writing, with a filter that runs on checkout.
      "  git init -q /home/pi/evil/printer_hw\n"
      "  printf '[filter \"x\"]\\n\\tsmudge = touch /root/pwned; cat\\n' >> "
      "/home/pi/evil/printer_hw/.git/config\n"
      "  echo '* filter=x' > /home/pi/evil/printer_hw/.git/info/attributes\n"
      "  chown -R 1000:1000 /home/pi/evil\n";
  const std::string attack = Attacker(
      "  if (lstat($p) && -d _) {\n"
      "    if (rename($p, \"/home/pi/away-$n\")) { symlink('/home/pi/evil', $p); $n++; }\n"
      "  }\n"
      // A staging directory in pi's home is swapped once git has had a
      // moment (up to 0.2 s, a new draw each time) to start working in it.
      "  if (opendir(my $dh, '/home/pi')) {\n"
      "    for my $e (grep { /^\\.printer_hw\\.clone-/ } readdir($dh)) {\n"
      "      next unless lstat(\"/home/pi/$e\") && -d _;\n"
      "      $seen{$e} //= Time::HiRes::time() + rand(0.2);\n"
      "      next if Time::HiRes::time() < $seen{$e};\n"
      "      if (rename(\"/home/pi/$e\", \"/home/pi/away-$n\")) {\n"
      "        symlink('/home/pi/evil', \"/home/pi/$e\"); $n++;\n"
      "      }\n"
      "    }\n"
      "  }\n");
  const std::string won =
      "  [ ! -e /root/pwned ] || echo \"a command of pi's ran as root\"\n"
      "  f=$(find /home/pi/evil ! -user 1000 | head -n 1)\n"
      "  [ -z \"$f\" ] || echo \"root wrote $f\"\n";
  d.After(RaceLoop(reset, attack, won));
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text() << "\n" << r.sandbox_log;
  RaceFigures f = ReadRace(r);
  std::cout << "hook race: " << f.runs << " runs, " << f.swaps << " swaps, " << f.wins
            << " successes\n";
  EXPECT_GE(f.runs, 20) << r.sandbox_log;
  EXPECT_GT(f.swaps, 0) << "the attacker never got to swap";
  EXPECT_EQ(f.wins, 0) << Content(r, "/root/wins");
  EXPECT_EQ(r.Find("/root/pwned"), nullptr);
}

// Once the checkout has its .git, pi swaps it for a link to a directory of
// root's; nothing of that directory may go, whatever then fails.
TEST(CloneRaceTest, SwappingInALinkToADecoyRemovesNothing) {
  SKIP_WITHOUT_SANDBOX();
  Device d = StandardDevice();
  d.Timeout(testutil::ScaledSeconds(90));
  d.File("/root/decoy/keep", "keep\n", 0600);
  d.File("/root/decoy/sub/deeper", "deeper\n", 0600);
  d.Dir("/root/decoy/.git");
  d.File("/root/decoy/.git/config", "[core]\n", 0600);
  const std::string reset =
      "  rm -rf /home/pi/printer_hw /home/pi/away-* /root/decoy\n"
      "  cp -a /root/decoy.orig /root/decoy\n";
  const std::string attack = Attacker(
      "  if (lstat(\"$p/.git\") && -d _ && lstat($p) && -d _) {\n"
      "    if (rename($p, \"/home/pi/away-$n\")) { symlink('/root/decoy', $p); $n++; }\n"
      "  }\n");
  const std::string won =
      "  [ \"$(cd /root/decoy && find . | LC_ALL=C sort | tr '\\n' ' ')\" = "
      "'. ./.git ./.git/config ./keep ./sub ./sub/deeper ' ] || echo 'the decoy lost entries'\n"
      "  [ \"$(cat /root/decoy/keep /root/decoy/sub/deeper /root/decoy/.git/config)\" = "
      "\"$(printf 'keep\\ndeeper\\n[core]')\" ] || echo 'the decoy changed'\n"
      "  [ \"$(stat -c '%u %a' /root/decoy)\" = '0 755' ] || echo 'the decoy changed hands'\n";
  d.After("cp -a /root/decoy /root/decoy.orig\n" + RaceLoop(reset, attack, won));
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text() << "\n" << r.sandbox_log;
  RaceFigures f = ReadRace(r);
  std::cout << "clean-up race: " << f.runs << " runs, " << f.swaps << " swaps, " << f.wins
            << " successes\n";
  EXPECT_GE(f.runs, 20) << r.sandbox_log;
  EXPECT_GT(f.swaps, 0) << "the attacker never got to swap";
  EXPECT_EQ(f.wins, 0) << Content(r, "/root/wins");
  EXPECT_EQ(Content(r, "/root/decoy/keep"), "keep\n");
  EXPECT_EQ(Content(r, "/root/decoy/sub/deeper"), "deeper\n");
  EXPECT_EQ(Content(r, "/root/decoy/.git/config"), "[core]\n");
}

// The installer started with pi's environment (as sudo -E does): every way
// in which git could find pi's settings, templates or hooks points into
// pi's home. The clone uses none of them.
TEST(CloneEnvironmentTest, PisGitSettingsAreNeverRead) {
  SKIP_WITHOUT_SANDBOX();
  const char kHook[] = "#!/bin/sh\ntouch /root/pwned\n";
  const char kSettings[] =
      "[core]\n\thooksPath = /home/pi/hooks\n[init]\n"
      "\ttemplateDir = /home/pi/templates\n";
  struct Case {
    const char* name;
    const char* var;
    const char* value;
  } cases[] = {
      {"HOME", "HOME", "/home/pi"},
      {"XDG_CONFIG_HOME", "XDG_CONFIG_HOME", "/home/pi/.config"},
      {"GIT_CONFIG_GLOBAL", "GIT_CONFIG_GLOBAL", "/home/pi/.gitconfig"},
      {"GIT_TEMPLATE_DIR", "GIT_TEMPLATE_DIR", "/home/pi/templates"},
      {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_PARAMETERS", "'core.hookspath'='/home/pi/hooks'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = StandardDevice();
    d.File("/home/pi/.gitconfig", kSettings, 0644, 1000, 1000);
    d.File("/home/pi/.config/git/config", kSettings, 0644, 1000, 1000);
    d.File("/home/pi/hooks/post-checkout", kHook, 0755, 1000, 1000);
    d.File("/home/pi/templates/hooks/post-checkout", kHook, 0755, 1000, 1000);
    d.Env(c.var, c.value);
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
    EXPECT_EQ(InstallErrors(r.stderr_text), std::vector<std::string>{}) << r.stderr_text;
    EXPECT_EQ(r.Find("/root/pwned"), nullptr) << "pi's hook ran as root";
    EXPECT_EQ(Content(r, "/home/pi/printer_hw/printer_hw.cfg"), kHwCfg);
    EXPECT_EQ(r.Find("/home/pi/printer_hw/.git/hooks/post-checkout"), nullptr);
    EXPECT_NE(r.Find("/root/post-ran"), nullptr);
  }
}

// Services that must not get a clone through: one that never answers (git
// gives up after its low-speed limit, a minute under 1000 bytes a second),
// and one that redirects to plain http, where the repository would be
// served. Either run ends with the clone's error, no checkout and no
// staging directory.
TEST(CloneServiceTest, StalledOrDowngradedServiceGetsNoClone) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    testutil::GitService service;
    const char* git_says;
  } cases[] = {
      {"never answers", testutil::GitService::kStalled, "Operation too slow"},
      {"redirects to http", testutil::GitService::kRedirectToHttp, "returned error: 301"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = StandardDevice();
    d.Git(c.service);
    d.Timeout(100);
    d.After(
        "ls -A /home > /root/home.ls\n"
        "cp \"$SANDBOX_SERVICE/http-access.log\" /root/http-access.log 2>/dev/null || true\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(InstallErrors(r.stderr_text),
              std::vector<std::string>{"Install: err: exit status 128"});
    EXPECT_NE(r.stderr_text.find(c.git_says), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.Find("/home/pi/printer_hw"), nullptr);
    EXPECT_EQ(Content(r, "/root/home.ls"), "pi\n");
    EXPECT_EQ(r.Find("/root/post-ran"), nullptr);
    if (c.service == testutil::GitService::kRedirectToHttp) {
      // The plain http service was never asked.
      EXPECT_EQ(Content(r, "/root/http-access.log"), "");
    }
  }
}

// A service that sends half the pack and then holds the connection open,
// while $SANDBOX_SERVICE/hang exists. The service's backend serves one
// request at a time, so the held one must be ended (its pid is in
// $SANDBOX_SERVICE/hang.pid) before the service answers again.
constexpr char kHangingService[] = R"sh(cat > "$SANDBOX_SERVICE/hang-backend" <<'EOF'
#!/usr/bin/perl
open(my $in, "-|", "/usr/lib/git-core/git-http-backend") or die;
binmode $in; binmode STDOUT;
local $/; my $all = <$in>; close $in;
my ($head, $body) = split(/\r?\n\r?\n/, $all, 2);
if (-e "/run/sandbox/service/hang" && length($body) > 4096) {
  $| = 1;
  print $head, "\r\nContent-Length: ", length($body), "\r\n\r\n",
        substr($body, 0, length($body) / 2);
  open(my $pid, ">", "/run/sandbox/service/hang.pid"); print $pid $$; close $pid;
  sleep 600;
  exit 0;
}
print $all;
EOF
chmod 0755 "$SANDBOX_SERVICE/hang-backend"
touch "$SANDBOX_SERVICE/hang"
sed -i -e "s|SCRIPT_FILENAME /usr/lib/git-core/git-http-backend|SCRIPT_FILENAME $SANDBOX_SERVICE/hang-backend|" \
  -e "s|client_max_body_size 0;|client_max_body_size 0;\n  fastcgi_buffering off;|" "$SANDBOX_SERVICE/nginx.conf"
sandbox_git_start
# Once the service holds the pack half sent and git has begun to store it,
# the installer and all its children are killed at once, as a power cut or
# a stopped service would.
(
  for i in $(seq 3000); do
    [ -e "$SANDBOX_SERVICE/hang.pid" ] && break
    sleep 0.01
  done
  # git may be slow to start storing it on a busy machine: 20 s at most.
  deadline=$((SECONDS + 20))
  while [ $SECONDS -lt $deadline ]; do
    find /home -path '*/.git/objects/pack/tmp_pack_*' 2>/dev/null | grep -q . && break
    sleep 0.01
  done
  kill -KILL -- "-$(cat "$SANDBOX_PID_FILE")"
) >/dev/null 2>&1 &
)sh";

TEST(CloneKillTest, CloneKilledMidPackIsMadeAgainByTheNextRun) {
  SKIP_WITHOUT_SANDBOX();
  Device d = StandardDevice();
  d.HwFile("testhw", "noise.cfg", Noise(64 * 1024));
  d.Setup(kHangingService);
  d.Timeout(60);
  d.After(
      "ls -A /home/pi | LC_ALL=C sort > /root/first.ls\n"
      "find /home -maxdepth 1 -name '.printer_hw.clone-*' -printf '%u %m\\n' > /root/stale\n"
      "find /home -path '*/.git/objects/pack/tmp_pack_*' | wc -l > /root/packs\n"
      "rm \"$SANDBOX_SERVICE/hang\"\n"
      "kill \"$(cat \"$SANDBOX_SERVICE/hang.pid\")\"\n"
      "rc=0; \"$SANDBOX_COMMAND\" > /root/second.out 2> /root/second.err || rc=$?\n"
      "echo $rc > /root/second.status\n"
      "ls -A /home > /root/home.ls\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + 9) << r.stderr_text;
  // The killed run left no checkout, only its staging directory in /home.
  EXPECT_EQ(Content(r, "/root/first.ls"), ".octoprint\n.setup\nprinter\nprinter.cfg\n");
  EXPECT_EQ(Content(r, "/root/stale"), "root 700\n");
  EXPECT_EQ(Content(r, "/root/packs"), "1\n") << "not killed mid-pack";
  // The next run removed it, cloned and went on to the end.
  EXPECT_EQ(Content(r, "/root/second.status"), "0\n");
  EXPECT_EQ(InstallErrors(Content(r, "/root/second.err")), std::vector<std::string>{});
  EXPECT_EQ(Content(r, "/root/home.ls"), "pi\n");
  EXPECT_EQ(Content(r, "/home/pi/printer_hw/printer_hw.cfg"), kHwCfg);
  EXPECT_TRUE(Content(r, "/home/pi/printer_hw/noise.cfg") == Noise(64 * 1024))
      << "noise.cfg is not the repository's";
  EXPECT_NE(r.Find("/root/post-ran"), nullptr);
}

// What earlier runs left in /home under the staging directories' names: only
// a directory the installer could have made (root's, 0700) is removed, with
// everything in it; anything else stays as it is.
TEST(CloneKillTest, OnlyStagingDirectoriesOfTheInstallerAreRemoved) {
  SKIP_WITHOUT_SANDBOX();
  Device d = StandardDevice();
  d.Setup(
      "mkdir -m 0700 /home/.printer_hw.clone-0123456789ab\n"
      "mkdir -p /home/.printer_hw.clone-0123456789ab/printer_hw/.git/objects\n"
      "echo x > /home/.printer_hw.clone-0123456789ab/printer_hw/.git/objects/half\n"
      "mkdir /root/keep && echo keep > /root/keep/file\n"
      "ln -s /root/keep /home/.printer_hw.clone-0123456789ab/printer_hw/link\n"
      "mkdir -m 0755 /home/.printer_hw.clone-aaaaaaaaaaaa\n"
      "mkdir -m 0700 /home/.printer_hw.clone-bbbbbbbbbbbb\n"
      "chown 1000:1000 /home/.printer_hw.clone-bbbbbbbbbbbb\n"
      "mkdir -m 0700 /home/.printer_hw.clone-0123\n"
      "mkdir -m 0700 /home/.printer_hw.clone-0123456789abc\n"
      "mkdir -m 0700 /home/.printer_hw.clone-0123456789ag\n"
      "ln -s /root/keep /home/.printer_hw.clone-cccccccccccc\n"
      // A link to a directory that looks just like a staging directory.
      "mkdir -m 0700 /root/private && echo private > /root/private/file\n"
      "ln -s /root/private /home/.printer_hw.clone-dddddddddddd\n");
  d.After("ls -A /home | LC_ALL=C sort > /root/home.ls\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(InstallErrors(r.stderr_text), std::vector<std::string>{});
  EXPECT_EQ(Content(r, "/root/home.ls"),
            ".printer_hw.clone-0123\n.printer_hw.clone-0123456789abc\n"
            ".printer_hw.clone-0123456789ag\n.printer_hw.clone-aaaaaaaaaaaa\n"
            ".printer_hw.clone-bbbbbbbbbbbb\n.printer_hw.clone-cccccccccccc\n"
            ".printer_hw.clone-dddddddddddd\npi\n");
  EXPECT_EQ(Content(r, "/root/keep/file"), "keep\n");
  EXPECT_EQ(Content(r, "/root/private/file"), "private\n");
  EXPECT_EQ(Content(r, "/home/pi/printer_hw/printer_hw.cfg"), kHwCfg);
}

// The checkout's entries are root's and writable by root alone, whatever
// umask the installer was started with.
TEST(CloneModesTest, CheckoutModesDoNotDependOnTheUmask) {
  SKIP_WITHOUT_SANDBOX();
  for (mode_t umask : {mode_t{000}, mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE("umask " + std::to_string(umask));
    Device d = StandardDevice();
    RunResult r = d.Run({}, umask);
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(InstallErrors(r.stderr_text), std::vector<std::string>{});
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 0 0 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/printer_hw.cfg"), "f 0 0 0644");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/macros"), "d 0 0 0755");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/macros/start.cfg"), "f 0 0 0644");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git/config"), "f 0 0 0644");
    EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git/objects"), "d 0 0 0755");
    size_t entries = 0;
    for (const auto& [path, e] : r.tree) {
      if (path.rfind("/home/pi/printer_hw/", 0) != 0) continue;
      ++entries;
      EXPECT_EQ(e.uid, 0u) << path;
      if (e.type != 'l') {
        EXPECT_EQ(e.mode & 022, 0u) << path << " " << testutil::Meta(e);
      }
    }
    EXPECT_GT(entries, 20u);
  }
}

// A checkout that appears while the clone runs is kept, as one that was
// there before the run would be, and the clone is dropped; being pi's, it is
// not taken over either. Git is wrapped so that pi's directory appears just
// before the script ends.
TEST(CloneRaceTest, CheckoutThatAppearedMeanwhileIsKept) {
  SKIP_WITHOUT_SANDBOX();
  Device d = StandardDevice();
  d.Setup(
      "mount -t tmpfs -o mode=0755 bin /usr/local/sbin\n"
      "printf '#!/bin/bash\\n/usr/bin/git \"$@\" || exit\\n"
      "[ \"$1\" != config ] || setpriv --reuid 1000 --regid 1000 --clear-groups "
      "mkdir -p /home/pi/printer_hw/.git\\n' > /usr/local/sbin/git\n"
      "chmod 0755 /usr/local/sbin/git\n");
  d.After("ls -A /home > /root/home.ls\n");
  RunResult r = d.Run();
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(InstallErrors(r.stderr_text),
            std::vector<std::string>{"Install: err: chown /home/pi/printer_hw: belongs to another "
                                     "user (uid 1000); remove /home/pi/printer_hw for a fresh "
                                     "clone"})
      << r.stderr_text;
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw"), "d 1000 1000 0755");
  EXPECT_EQ(r.MetaOf("/home/pi/printer_hw/.git"), "d 1000 1000 0755");
  EXPECT_EQ(r.Find("/home/pi/printer_hw/printer_hw.cfg"), nullptr);
  EXPECT_EQ(Content(r, "/root/home.ls"), "pi\n");
}

// Where the staging directory cannot be kept from other users, or the
// checkout could not be renamed out of it, the clone is refused before it
// starts.
TEST(CloneRaceTest, PlaceThatCannotBeKeptFromPiIsRefused) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    const char* setup;
    const char* error;
  } cases[] = {
      {"home writable by all", "chmod 1777 /home\n",
       "Install: err: clone /home/pi/printer_hw: /home is writable by others than root"},
      {"home pi's", "chown 1000 /home\n",
       "Install: err: clone /home/pi/printer_hw: /home is writable by others than root"},
      {"home writable by pi's group", "chown 0:1000 /home\nchmod 0775 /home\n",
       "Install: err: clone /home/pi/printer_hw: /home is writable by others than root"},
      {"home of pi a file system of its own",
       "cp -a /home/pi /root/moved\n"
       "mount -t tmpfs -o mode=0755,uid=1000,gid=1000 pihome /home/pi\n"
       "cp -a /root/moved/. /home/pi/\n",
       "Install: err: clone /home/pi/printer_hw: /home/pi is not on the file system of /home"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d = StandardDevice();
    d.Setup(c.setup);
    d.After("ls -A /home | LC_ALL=C sort > /root/home.ls\n");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(InstallErrors(r.stderr_text), std::vector<std::string>{c.error});
    EXPECT_EQ(StripLogPrefixes(r.stderr_text).find("cmd:"), std::string::npos);
    EXPECT_EQ(r.Find("/home/pi/printer_hw"), nullptr);
    EXPECT_EQ(Content(r, "/root/home.ls"), "pi\n");
  }
}

}  // namespace
}  // namespace installer
