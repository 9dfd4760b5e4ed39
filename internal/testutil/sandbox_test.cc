// SPDX-License-Identifier: GPL-3.0-or-later
// Tests of the sandbox itself. They run small shell commands instead of the
// installer, so that they hold whatever state the installer is in.
#include "internal/testutil/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/testutil/e2e_util.h"
#include "internal/testutil/tempdir.h"

namespace testutil {
namespace {

using ::testing::HasSubstr;

// Describes small devices, runs shell scripts on them inside the sandbox and compares the outcome
// with exact expectations. A sandbox test fills a Device through chained setters, starts it
// through Sh or Run and gets a RunResult. That holds the sandbox's own error, which is checked
// first, then the exit status, the outputs and a tree of the files left behind. Tests that start a
// sandbox begin with SKIP_WITHOUT_SANDBOX; the refused devices, the loading of devices and the log
// prefixes are tested without one.
RunResult Sh(const Device& d, const std::string& script, mode_t umask = 022) {
  return d.RunCommand({"/bin/bash", "-c", script}, umask);
}

// A directory that cannot be opened gives an empty set, not an error, so a before-and-after
// comparison still holds for a user who may not list /root. "." and ".." stay in the set, which
// does no harm when both sides come from here.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The name has to be the one given to HwFile for a clone to succeed: HwFile("abc", ...) is served
// at the path /vesk/klipper_printer_hw_abc.
std::string GitUrl(const std::string& name) {
  return "https://" + GitHost() + ":9999/vesk/klipper_printer_hw_" + name;
}

TEST(SandboxTest, LeavesTheHostAlone) {
  SKIP_WITHOUT_SANDBOX();
  // The host's state is taken before the run and compared after it. ReadText gives "<missing>" for
  // a file it cannot read, so a host without /etc/config compares equal too, unless the run
  // creates one.
  const std::string hosts = testutil::ReadText("/etc/hosts");
  const std::string config = testutil::ReadText("/etc/config");
  const std::set<std::string> home = Names("/home");
  const std::set<std::string> root = Names("/root");
  // The process id keeps the marker apart from those of other test processes running at the same
  // time.
  const std::string marker = "sandbox-test-" + std::to_string(getpid());

  Device d;
  d.File("/etc/config", "hw = inside\n").Dir("/home/pi", 0755, 1000, 1000);
  // The && chain makes exit status 0 mean that the writes and the host lookup worked. The second
  // colon-separated field of "1: lo: <...>" is " lo", which is where the space before lo in the
  // expected output comes from.
  RunResult r = Sh(d,
                   "echo more >> /etc/hosts && echo hw = changed > /etc/config && "
                   "touch /home/" +
                       marker + " /root/" + marker + " /tmp/" + marker +
                       " && "
                       "getent hosts " +
                       GitHost() + " && ip -o link | cut -d: -f2");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  ASSERT_EQ(r.exit_status, 0) << r.stderr_text;
  // Inside: the device's files, the host name, and no interface but lo.
  EXPECT_EQ(r.stdout_text, "127.0.0.1       " + GitHost() + "\n lo\n");
  EXPECT_EQ(Content(r, "/etc/config"), "hw = changed\n");
  EXPECT_NE(r.Find("/home/" + marker), nullptr);

  EXPECT_EQ(testutil::ReadText("/etc/hosts"), hosts);
  // The name is not in the host's own file, so the lookup inside was answered by something the
  // sandbox set up.
  EXPECT_THAT(hosts, ::testing::Not(HasSubstr(GitHost())));
  EXPECT_EQ(testutil::ReadText("/etc/config"), config);
  EXPECT_EQ(Names("/home"), home);
  EXPECT_EQ(Names("/root"), root);
  // Only the marker's own path is checked here: other processes may add and remove entries in /tmp
  // during the run, so comparing listings would fail at random.
  EXPECT_EQ(access(("/tmp/" + marker).c_str(), F_OK), -1);
}

TEST(SandboxTest, LaysOutTheDeviceAndReportsTheRun) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  // The mode 04755 carries the set-user-ID bit, which is lost if the owner is changed after the
  // mode is set; the expected "f 0 0 4755" below covers that.
  d.Dir("/home/pi", 0750, 1000, 1000)
      .File("/home/pi/secret", "s\n", 0600, 1000, 1000)
      .File("/home/pi/tool", "", 04755, 0, 0)
      .Symlink("/home/pi/link", "secret", 1000, 1000)
      .Fifo("/home/pi/fifo", 0620, 1000, 1000)
      .File("/home/pi/deep/er/file", "x")  // parents made for it
      .File("/etc/config", "hw = abc\n")
      .HelperPre("#!/bin/sh\necho pre \"$@\"\n");
  // The script shows, in order, the umask, the working directory, the pre helper run from there,
  // the separation of stderr and two environment variables. Sorting puts HOME before PATH. The
  // last exit gives a status that no earlier step produces by chance.
  RunResult r = Sh(d,
                   "umask; pwd; ./helper_pre a 'b c'; echo err >&2; env | sort | grep -E "
                   "'^(HOME|PATH)='; touch /home/pi/new; exit 7",
                   027);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 7);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.stdout_text,
            "0027\n/run/sandbox/work\npre a b c\nHOME=/root\n"
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\n");
  EXPECT_EQ(r.stderr_text, "err\n");

  // A meta string is the type letter, owner, group and octal mode; for a symbolic link the target
  // takes the place of the mode. /home/pi/new is 0640 because touch asks for 0666 and the umask
  // 027 clears the group's write bit and all bits of others.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/home", "d 0 0 0755"},
      {"/home/pi", "d 1000 1000 0750"},
      {"/home/pi/secret", "f 1000 1000 0600"},
      {"/home/pi/tool", "f 0 0 4755"},
      {"/home/pi/link", "l 1000 1000 -> secret"},
      {"/home/pi/fifo", "p 1000 1000 0620"},
      {"/home/pi/deep", "d 0 0 0755"},
      {"/home/pi/deep/er/file", "f 0 0 0644"},
      {"/home/pi/new", "f 0 0 0640"},  // made under the umask
      {"/etc/config", "f 0 0 0644"},
  };
  for (const auto& [path, meta] : want) EXPECT_EQ(r.MetaOf(path), meta) << path;
  EXPECT_EQ(Content(r, "/home/pi/secret"), "s\n");
  // The loop above would miss an entry that nobody expected; the size catches it. Ten paths are
  // listed, so the tree must have eleven entries.
  EXPECT_EQ(r.tree.size(), want.size() + 1);  // and /home/pi/deep/er
}

TEST(SandboxTest, HooksRunAroundTheCommand) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  // The setup hook creates the file that the command reads, and the after hook sees both the file
  // and the command's exit status in $SANDBOX_STATUS. What hooks print goes to hook_output, apart
  // from the command's stdout.
  d.Setup("echo setup in $(pwd); mkdir -p /home/pi; echo from-setup > /home/pi/f")
      .After("echo after saw $SANDBOX_STATUS; cat /home/pi/f; rm /home/pi/f")
      .Snapshot("/tmp/kept")
      .Env("EXTRA", "x y");
  RunResult r = Sh(d, "cat /home/pi/f; echo \"$EXTRA\" > /tmp/kept; exit 3");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.stdout_text, "from-setup\n");
  EXPECT_EQ(r.hook_output, "setup in /run/sandbox/work\nafter saw 3\nfrom-setup\n");
  // The after hook deleted this file, so the tree must be recorded after that hook has run, not
  // when the command ends.
  EXPECT_EQ(r.MetaOf("/home/pi/f"), "missing");
  EXPECT_EQ(Content(r, "/tmp/kept"), "x y\n");

  Device failing;
  // A hook ends at its first failing command, here false with status 1. Hooks that expect a
  // failure therefore have to catch it with || themselves.
  failing.Setup("true; false; echo never");
  r = Sh(failing, "echo ran");
  EXPECT_EQ(r.error.text(), "sandbox: the setup hook failed with exit status 1");
  EXPECT_EQ(r.hook_output, "");
}

// sandbox_as_pi runs with pi's ids and no other groups; sandbox_run runs the
// command again as the sandbox did, in the working directory, with the umask
// and the clean environment.
TEST(SandboxTest, HooksRunAsPiAndRunTheCommandAgain) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  // "|| rc=$?" keeps an expected failure from ending the hook. /tmp/second steers the runs:
  // without it the command exits with 4, both in the first run and in the first sandbox_run. After
  // the touch the command goes on to sleep 5, and the limit of 1 second given as the third
  // argument cuts it off with 124, the status timeout(1) uses.
  d.Env("EXTRA", "x")
      .After(
          "echo $(sandbox_as_pi id -u) $(sandbox_as_pi id -g) $(sandbox_as_pi id -G)\n"
          "sandbox_as_pi touch /root/denied 2>/dev/null || echo denied\n"
          "rc=0; sandbox_run /tmp/out /tmp/err || rc=$?; echo again $rc; cat /tmp/out\n"
          "touch /tmp/second\n"
          "rc=0; sandbox_run /tmp/out /tmp/err 1 || rc=$?; echo limited $rc\n");
  // "${SANDBOX_HOST:-clean}" prints "clean" when the variable is unset or empty, so a variable
  // meant for the hooks that leaks into the command would show up in the output.
  RunResult r = Sh(d,
                   "echo \"$(pwd) $(umask) $EXTRA ${SANDBOX_HOST:-clean}\"\n"
                   "[ -e /tmp/second ] || exit 4\nsleep 5",
                   027);
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 4);
  EXPECT_EQ(r.stdout_text, "/run/sandbox/work 0027 x clean\n");
  EXPECT_EQ(r.hook_output,
            "1000 1000 1000\ndenied\nagain 4\n/run/sandbox/work 0027 x clean\nlimited 124\n");
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
 public:
  // The name is kept as a pointer, not copied, so it has to outlive the object; the callers pass
  // string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The old value is copied before setenv, because setenv may invalidate the string that getenv
    // returned.
    if (const char* old = getenv(name)) old_ = old;
    had_ = getenv(name) != nullptr;
    setenv(name, value.c_str(), 1);
  }
  // Objects for the same variable must end in the reverse order of their making, as locals in a
  // scope do. Each then puts back the value it found, and the outermost restores the original.
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  // Tells an unset variable from one set to the empty string; old_ is empty in both cases.
  bool had_ = false;
};

TEST(SandboxTest, LauncherStartsTheInstallerAndNothingElse) {
  SKIP_WITHOUT_SANDBOX();
  TempDir dir;
  ASSERT_TRUE(dir.status().ok()) << dir.status().text();
  // Stand-ins: the installer prints its arguments; the launcher notes its
  // own first argument and the program's name, then starts the program.
  ASSERT_TRUE(WriteWhole(dir.Path("installer"), "#!/bin/bash\necho \"installer $*\"\n", 0755).ok());
  // Called as "launch --mark program args", the script logs "--mark" and the program's base name,
  // drops "--mark" with shift and lets exec replace it with the program. The program's output and
  // exit status thus become the launcher's own.
  ASSERT_TRUE(WriteWhole(dir.Path("launch"),
                         "#!/bin/bash\necho \"$1 $(basename \"$2\")\" >> /root/launched\n"
                         "shift\nexec \"$@\"\n",
                         0755)
                  .ok());
  ScopedEnv bin("INSTALLER_BIN", dir.Path("installer"));
  // The blanks around the words and the tab between them are deliberate input: the value must be
  // split at any run of white space, without empty words. The hook writes out the result as
  // "/run/sandbox/launcher/launch --mark".
  ScopedEnv launcher("INSTALLER_LAUNCHER", " " + dir.Path("launch") + "\t--mark  ");
  Device d;
  // $SANDBOX_COMMAND lets a hook start the installer again in the same way, which is why
  // /root/launched ends up with two lines.
  d.After("\"$SANDBOX_COMMAND\" again > /root/again; echo \"$SANDBOX_LAUNCHER\" > /root/words")
      .Snapshot("/root");
  RunResult r = d.Run({"a", "b c"});
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.exit_status, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "installer a b c\n");
  // The command and the hook's run of it, both through the launcher.
  EXPECT_EQ(Content(r, "/root/launched"), "--mark installer\n--mark installer\n");
  EXPECT_EQ(Content(r, "/root/again"), "installer again\n");
  EXPECT_EQ(Content(r, "/root/words"), "/run/sandbox/launcher/launch --mark\n");

  // INSTALLER_LAUNCHER is still set at this point, yet a command given through RunCommand must not
  // pass through the launcher. Had it done so, /root/launched would exist.
  Device plain;
  plain.Snapshot("/root");
  r = Sh(plain, "echo plain");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.stdout_text, "plain\n");
  EXPECT_EQ(r.MetaOf("/root/launched"), "missing");

  // Covers the value set by the object above for the rest of the test. It is destroyed first and
  // puts that value back before the outer object restores the original.
  ScopedEnv missing("INSTALLER_LAUNCHER", "no-such-launcher");
  r = d.Run();
  EXPECT_EQ(r.error.text(), "sandbox: no such launcher: no-such-launcher");
}

// The emulator of a 32-bit program reserves its whole 4 GiB address space
// first; an address-space limit set for the program leaves room for that.
// A 32-bit kernel holds no limit past 4 GiB, and takes the raised one for
// no limit at all.
TEST(SandboxTest, LauncherGetsRoomForA32BitProgram) {
  SKIP_WITHOUT_SANDBOX();
  // Probes the kernel by setting a soft limit of 5242880 KiB, which is 5 GiB, and reading it back.
  // A kernel that can hold it prints the same number, and one that cannot prints "unlimited";
  // another answer ends the test, as the expectations below would have no basis.
  RunResult kernel = Sh(Device(), "ulimit -S -v 5242880 && ulimit -S -v");
  ASSERT_TRUE(kernel.error.ok()) << kernel.error.text();
  ASSERT_TRUE(kernel.stdout_text == "5242880\n" || kernel.stdout_text == "unlimited\n")
      << kernel.stdout_text << kernel.stderr_text;
  const bool wide_limits = kernel.stdout_text == "5242880\n";
  TempDir dir;
  ASSERT_TRUE(dir.status().ok()) << dir.status().text();
  // The launcher only shows the limit it was started with, in KiB.
  ASSERT_TRUE(WriteWhole(dir.Path("launch"), "#!/bin/bash\nulimit -S -v\n", 0755).ok());
  ScopedEnv launcher("INSTALLER_LAUNCHER", dir.Path("launch"));
  // The fifth byte of an ELF file is its class, 1 for 32-bit and 2 for 64-bit. The first seven
  // bytes are enough here, since the launcher never starts the program. The setup hook sets 1 GiB,
  // or 1048576 KiB. For the 32-bit program 4 GiB are added, giving 5 GiB or 5242880 KiB; the
  // others keep 1048576.
  const struct {
    const char* name;
    std::string header;  // the program's first bytes: ELF, then its class
    std::string limit;   // the launcher's soft limit
  } cases[] = {
      {"32-bit program", std::string("\177ELF\001\001\001", 7),
       wide_limits ? "5242880\n" : "unlimited\n"},
      {"64-bit program", std::string("\177ELF\002\001\001", 7), "1048576\n"},
      {"script", "#!/bin/bash\n", "1048576\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteWhole(dir.Path("installer"), c.header, 0755).ok());
    ScopedEnv bin("INSTALLER_BIN", dir.Path("installer"));
    Device d;
    // The colon after the number makes prlimit change the soft limit alone. The hard limit stays
    // where it was, so the soft one can still be raised for the launcher. $$ is the hook's shell,
    // and the command is expected to inherit the limit from it.
    d.Setup("prlimit --pid $$ --as=1073741824:")
        .After("\"$SANDBOX_COMMAND\" > /root/again")
        .Snapshot("/root");
    RunResult r = d.Run();
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.stdout_text, c.limit);
    // The hook's own run of the command must get the same limit as the main run.
    EXPECT_EQ(Content(r, "/root/again"), c.limit);
  }
}

TEST(SandboxTest, StopsACommandThatHangs) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  d.Timeout(1);
  // One sleep runs in the background and one in the foreground, so stopping the shell alone would
  // leave processes that hold the output open. "never" must not appear: the shell has to die too,
  // not go on after its sleep was killed.
  RunResult r = Sh(d, "echo started; sleep 60 & sleep 60; echo never");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_TRUE(r.timed_out);
  // The shell's convention for death by signal: 128 plus the signal number, with 15 for SIGTERM,
  // gives 143.
  EXPECT_EQ(r.exit_status, 128 + 15);
  EXPECT_EQ(r.stdout_text, "started\n");
  EXPECT_THAT(r.sandbox_log, HasSubstr("sandbox: the command timed out after 1 s and was stopped"));
}

TEST(SandboxTest, GitServiceServesTheHardwareRepositories) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  // Both calls name the same repository and add a file each. The log printed below has a single
  // line, so the two files arrive in one commit.
  d.HwFile("abc", "printer.cfg", "[printer]\n").HwFile("abc", "sub/README", "read me\n");
  // The semicolon before the second clone lets it run whatever became of the first, and its
  // failure is reported by echo. The script's own exit status says nothing here, so the test
  // relies on the output.
  RunResult r = Sh(d, "git clone -q " + GitUrl("abc") +
                          " /home/x && cat /home/x/printer.cfg && "
                          "git -C /home/x log --format='%an %ad' --date=iso-strict; "
                          "git clone -q " +
                          GitUrl("none") + " /home/y; echo missing $?");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.stdout_text, "[printer]\nSandbox 2024-01-01T00:00:00+00:00\nmissing 128\n");
  // Git appends the slash to the URL in its message, so it is not part of GitUrl.
  EXPECT_EQ(r.stderr_text, "fatal: repository '" + GitUrl("none") + "/' not found\n");
  EXPECT_EQ(Content(r, "/home/x/sub/README"), "read me\n");
  EXPECT_EQ(r.MetaOf("/home/x/.git"), "d 0 0 0755");
}

TEST(SandboxTest, GitServiceFaults) {
  SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    GitService git;
    Certificate cert;
    std::string error;  // what git says after "fatal: unable to access 'URL/': "
  };
  // Each case spoils one thing and leaves the rest in order, so that the message can be traced to
  // that fault. The expected texts are those of git and the libraries under it, and another
  // version of them may word them differently.
  const Case cases[] = {
      {"untrusted", GitService::kAuto, Certificate::kUntrusted,
       "server certificate verification failed. CAfile: none CRLfile: none"},
      {"wrong host", GitService::kAuto, Certificate::kWrongHost,
       "SSL: certificate subject name (other." + GitHost() + ") does not match target host name '" +
           GitHost() + "'"},
      {"service down", GitService::kOff, Certificate::kTrusted,
       "Failed to connect to " + GitHost() + " port 9999 after N ms: Couldn't connect to server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d;
    d.HwFile("abc", "printer.cfg", "[printer]\n").Git(c.git).Cert(c.cert);
    RunResult r = Sh(d, "git clone -q " + GitUrl("abc") + " /home/x; echo $?");
    ASSERT_TRUE(r.error.ok()) << r.error.text();
    EXPECT_EQ(r.stdout_text, "128\n");
    // How long the refused connection took depends on the machine's load.
    std::string said =
        std::regex_replace(r.stderr_text, std::regex("after [0-9]+ ms"), "after N ms");
    EXPECT_EQ(said, "fatal: unable to access '" + GitUrl("abc") + "/': " + c.error + "\n");
    // Git removes the directory it made when a clone fails, so nothing may be left at the target.
    EXPECT_EQ(r.MetaOf("/home/x"), "missing");
  }
}

TEST(SandboxTest, GitServiceWithoutRepositories) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  // No repository is given, so the service has to be asked for explicitly. The error must be "not
  // found", which takes a server that answers, and not a failure to connect.
  d.Git(GitService::kOn);
  RunResult r = Sh(d, "git clone -q " + GitUrl("abc") + " /home/x; echo $?");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.stdout_text, "128\n");
  EXPECT_EQ(r.stderr_text, "fatal: repository '" + GitUrl("abc") + "/' not found\n");
}

// The stalled service is trusted and completes the handshake (else git
// would fail at once), then answers nothing; git's low-speed limit ends the
// wait.
TEST(SandboxTest, StalledGitServiceNeverAnswers) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  d.HwFile("abc", "printer.cfg", "[printer]\n").Git(GitService::kStalled);
  // The two variables make git give up once it has received less than 1000 bytes per second for 2
  // seconds. Git sets no such limit by default, and the clone would then wait until something else
  // stopped it.
  RunResult r = Sh(d, "GIT_HTTP_LOW_SPEED_LIMIT=1000 GIT_HTTP_LOW_SPEED_TIME=2 git clone -q " +
                          GitUrl("abc") + " /home/x; echo $?");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.stdout_text, "128\n");
  EXPECT_EQ(r.stderr_text, "fatal: unable to access '" + GitUrl("abc") +
                               "/': Operation too slow. Less than 1000 bytes/sec transferred "
                               "the last 2 seconds\n");
}

// The redirecting service sends git to plain http, where the repositories
// are served and the requests logged; without following, git stops at the
// redirect.
TEST(SandboxTest, RedirectingGitServiceSendsToPlainHttp) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  d.HwFile("abc", "printer.cfg", "[printer]\n").Git(GitService::kRedirectToHttp);
  // The first clone refuses redirects and must fail with the 301 itself. The second runs with
  // git's default, which follows a redirect of the first request. The final count covers both
  // clones, so 1 means that only one of them reached the plain http server for info/refs.
  RunResult r = Sh(d, "git -c http.followRedirects=false clone -q " + GitUrl("abc") +
                          " /home/no; echo $?; "
                          "test ! -s \"$SANDBOX_SERVICE/http-access.log\" && echo unasked; "
                          "git clone -q " +
                          GitUrl("abc") +
                          " /home/x; cat /home/x/printer.cfg; "
                          "grep -c ' \"GET /vesk/klipper_printer_hw_abc/info/refs' "
                          "/run/sandbox/service/http-access.log");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_EQ(r.stdout_text, "128\nunasked\n[printer]\n1\n");
  EXPECT_EQ(r.stderr_text, "fatal: unable to access '" + GitUrl("abc") +
                               "/': The requested URL returned error: 301\n");
}

// Hooks learn the command's pid, which is also its process group, from
// $SANDBOX_PID_FILE.
TEST(SandboxTest, HooksLearnTheCommandsPid) {
  SKIP_WITHOUT_SANDBOX();
  Device d;
  // The command does not exist yet when the setup hook runs, so a background loop waits for the
  // pid file. The minus sign before the pid makes kill address the whole process group, and "--"
  // keeps it from being read as an option. The redirection stops the loop from holding the hook's
  // output open after the hook has ended.
  d.Setup(
      "( while [ ! -e \"$SANDBOX_PID_FILE\" ]; do sleep 0.01; done\n"
      "  kill -TERM -- \"-$(cat \"$SANDBOX_PID_FILE\")\" ) >/dev/null 2>&1 &\n");
  // Longer than the sleep of 15 seconds, so if the signal went astray the script would finish by
  // itself and fail the test on its exit status, not by running into the timeout.
  d.Timeout(20);
  RunResult r = Sh(d, "echo started; sleep 15 & sleep 15; echo never");
  ASSERT_TRUE(r.error.ok()) << r.error.text();
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 128 + 15);
}

// These fail before the sandbox starts, so they need no root.
TEST(SandboxTest, RefusesBadDevices) {
  struct Case {
    Device device;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back(
      {Device().File("/usr/x", ""), "device path outside /etc, /home, /root and /tmp: /usr/x"});
  cases.push_back({Device().File("/home/../etc/x", ""), "bad device path: \"/home/../etc/x\""});
  cases.push_back({Device().File("home/x", ""), "bad device path: \"home/x\""});
  cases.push_back({Device().File("/home/f", "").File("/home/f/g", ""),
                   "mkdir " + std::string("<device>") + "/root/home/f: not a directory"});
  cases.push_back({Device().HwRepo(".hidden"), "bad hardware repository name: \".hidden\""});
  cases.push_back({Device().WorkFile("../x", ""), "bad working directory name: ../x"});
  for (const Case& c : cases) {
    RunResult r = Sh(c.device, "true");
    std::string text = r.error.text();
    // The temporary directory's name varies.
    size_t at = text.find("/device/");
    // Replaces everything up to and including "/device", whose length is the 7, and keeps the path
    // from the next slash on: "mkdir /tmp/.../device/root/home/f: ..." becomes "mkdir
    // <device>/root/home/f: ...". Errors without such a path pass unchanged.
    if (at != std::string::npos) text.replace(0, at + 7, "mkdir <device>");
    EXPECT_EQ(text, c.error);
  }
}

TEST(DeviceTest, LoadsTheSampleDevice) {
  Device d;
  lib::Status s = Device::LoadSample(&d);
  ASSERT_TRUE(s.ok()) << s.text();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"/etc/config", "f 0 0 0644"},
      {"/home/pi", "d 1000 1000 0755"},
      {"/home/pi/karvelon.cfg", "f 1000 1000 0644"},
      {"/home/pi/.setup/cfg/home/pi/printer.cfg", "f 1000 1000 0644"},
      {"/home/pi/.octoprint", "d 1000 1000 0700"},
      {"/home/pi/.octoprint/config.yaml", "f 1000 1000 0600"},
  };
  for (const auto& [path, meta] : want) {
    // The assertion has to come first, since the next line dereferences the result of Find.
    ASSERT_NE(d.Find(path), nullptr) << path;
    EXPECT_EQ(Meta(*d.Find(path)), meta) << path;
  }
  EXPECT_EQ(d.Find("/home"), nullptr);  // the sandbox's own
  // The line feeds on both sides pin a whole line, so a commented-out setting or a longer value
  // would not match.
  EXPECT_THAT(d.Find("/etc/config")->content, HasSubstr("\nhw = kv1-mini\n"));
  EXPECT_THAT(d.Find("/home/pi/.octoprint/config.yaml")->content,
              HasSubstr("  port: /dev/ttyACM0\n"));
  ASSERT_EQ(d.work().count("helper_pre"), 1u);
  EXPECT_EQ(d.work().at("helper_pre").mode, 0755u);
  EXPECT_EQ(d.work().at("helper_post").mode, 0755u);
  ASSERT_EQ(d.hw().count("kv1-mini"), 1u);
  EXPECT_EQ(d.hw().at("kv1-mini").count("hardware.cfg"), 1u);
}

TEST(DeviceTest, ModesFileErrors) {
  struct Case {
    std::string modes;
    std::string error;
  };
  const Case cases[] = {
      {"# comment\n\nd 0700 1 2 /home/new\n", ""},
      {"f 0600 1000 1000 /home/pi/none\n", "modes line 1: no regular file /home/pi/none"},
      {"d 0755 0 0 /home/pi/file\n", "modes line 1: not a directory: /home/pi/file"},
      {"f 999 0 0 /home/pi/file\n", "modes line 1: bad mode: 999"},
      {"f 0644 pi 0 /home/pi/file\n", "modes line 1: bad owner: pi 0"},
      {"\nx 0644 0 0 /home/pi/file\n", "modes line 2: bad type: x"},
      {"f 0644 0 0\n", "modes line 1: too few fields"},
      {"d 0755 0 0 /var/x\n",
       "modes line 1: device path outside /etc, /home, /root and /tmp: /var/x"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.status().ok());
    // Device::Load expects the device's files below root/ and the modes file beside it, so the
    // same small tree is built afresh for each case.
    ASSERT_EQ(mkdir(dir.Path("root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("root/home").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.Path("root/home/pi").c_str(), 0755), 0);
    int fd = open(dir.Path("root/home/pi/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    fd = open(dir.Path("modes").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.modes.data(), c.modes.size()), static_cast<ssize_t>(c.modes.size()));
    close(fd);
    Device d;
    d.File("/home/kept", "");
    lib::Status s = Device::Load(dir.path(), &d);
    EXPECT_EQ(s.text(), c.error) << c.modes;
    if (s.ok()) {
      ASSERT_NE(d.Find("/home/new"), nullptr);
      EXPECT_EQ(Meta(*d.Find("/home/new")), "d 1 2 0700");
    } else {
      EXPECT_NE(d.Find("/home/kept"), nullptr);  // untouched on failure
    }
  }
}

TEST(DeviceTest, RemoveDropsTheSubtreeOnly) {
  Device d;
  // In byte order "-" and "." come before "/", so /home/pi-x and /home/pi.y sort between /home/pi
  // and /home/pi/a. Removing by bare prefix would take the two neighbours as well, and stopping at
  // the first path that is not a child would leave /home/pi/a.
  d.Dir("/home/pi").File("/home/pi/a", "").File("/home/pi-x", "").File("/home/pi.y", "");
  d.Remove("/home/pi");
  std::vector<std::string> left;
  for (const auto& [path, e] : d.files()) left.push_back(path);
  EXPECT_EQ(left, (std::vector<std::string>{"/home/pi-x", "/home/pi.y"}));
}

TEST(LogPrefixTest, RecognisesAndStripsTheDateAndTime) {
  // The prefix has a fixed width of 20 characters, including the space that ends it; the message
  // after it may be empty. The false cases each break one thing: the final space, the separators,
  // a range such as month 13 or hour 24, the two-digit month, or the start at column one.
  const struct {
    const char* line;
    bool prefixed;
  } lines[] = {
      {"2024/01/31 23:59:59 message", true},
      {"2024/12/01 00:00:00 ", true},
      {"2024/01/31 23:59:59message", false},
      {"2024-01-31 23:59:59 message", false},
      {"2024/13/31 23:59:59 message", false},
      {"2024/00/31 23:59:59 message", false},
      {"2024/01/32 23:59:59 message", false},
      {"2024/01/31 24:00:00 message", false},
      {"2024/1/31 23:59:59 message", false},
      {" 2024/01/31 23:59:59 message", false},
      {"+ git clone", false},
  };
  for (const auto& l : lines) EXPECT_EQ(HasLogPrefix(l.line), l.prefixed) << l.line;

  // Lines without a prefix, such as the tab-indented continuation, pass unchanged. A last line
  // without a line feed is stripped as well and gains none.
  EXPECT_EQ(StripLogPrefixes("2024/01/31 23:59:59 cmd: set -xe; \\\n"
                             "\t[ -e x ]\n"
                             "+ git clone\n"
                             "2024/01/31 23:59:59 Install: err: exit status 128\n"
                             "2024/01/31 23:59:59 no line feed"),
            "cmd: set -xe; \\\n\t[ -e x ]\n+ git clone\nInstall: err: exit status 128\n"
            "no line feed");
}

}  // namespace
}  // namespace testutil
