// SPDX-License-Identifier: GPL-3.0-or-later
// The end-to-end test harness: a Device describes the files of a printer
// controller (what lies under /etc and /home, the working directory with the
// product's scripts, and the hardware repositories of the git service), and
// Run starts the installer on a throwaway copy of it inside private mount,
// network and pid namespaces (sandbox.sh beside this file). Nothing on the
// host is touched: /etc is an overlay, /home, /root, /tmp and /run are fresh
// tmpfs mounts, and only the loopback interface exists. The result holds the
// exit status, the output and a snapshot of /home and /etc/config with the
// owner, mode and content of every entry.
//
// The sandbox needs root, util-linux's unshare and the git service's
// programs; tests begin with
//   if (std::string why = SandboxUnavailable(); !why.empty()) GTEST_SKIP() << why;
//
// The git service answers at https://HOST:9999/vesk/klipper_printer_hw_<name>
// for every hardware repository of the device, HOST being the build's git
// host, with a certificate that is made for the run and trusted only inside
// the sandbox. A name that is not a repository gets 404.
#ifndef INTERNAL_TESTUTIL_SANDBOX_H_
#define INTERNAL_TESTUTIL_SANDBOX_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/lib/status.h"

namespace testutil {

// One file-system entry, of the device or of a result's snapshot.
struct Entry {
  // find(1)'s %y letters: 'f' regular file, 'd' directory, 'l' symbolic link,
  // 'p' FIFO, 's' socket, 'c' and 'b' devices.
  char type = 'f';
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0644;   // permission bits, set-id and sticky bits included
  std::string content;  // regular files only
  std::string target;   // symbolic links only
};

// Entries by absolute path.
using Tree = std::map<std::string, Entry>;

// "TYPE UID GID MODE" with the mode in four octal digits, for example
// "d 1000 1000 0755"; a symbolic link shows " -> TARGET" instead of a mode.
std::string Meta(const Entry& e);

struct RunResult {
  // Why the sandbox could not run the command; when set, the fields below
  // are empty.
  lib::Status error;
  int exit_status = -1;  // 128+N when signal N ended the command
  bool timed_out = false;
  std::string stdout_text;
  std::string stderr_text;
  // What the setup and after hooks printed on standard output.
  std::string hook_output;
  // The sandbox's own messages (the hooks' standard error among them).
  std::string sandbox_log;
  // Every entry below the snapshot paths, these included.
  Tree tree;

  // The entry at path, or nullptr.
  const Entry* Find(const std::string& path) const;
  // Meta of the entry at path, or "missing".
  std::string MetaOf(const std::string& path) const;
};

enum class GitService {
  kAuto,     // runs when the device has a hardware repository
  kOn,       // always runs (every repository name gets 404 without one)
  kOff,      // never runs: the host name resolves, the connection is refused
  kStalled,  // accepts, completes the TLS handshake, then never answers
  // Answers every request with a redirect to the same path over plain
  // http://HOST:9998, where the repositories are served too (their requests
  // logged in $SANDBOX_SERVICE/http-access.log).
  kRedirectToHttp,
};

enum class Certificate {
  kTrusted,    // trusted inside the sandbox, made for the git host
  kUntrusted,  // made for the git host, trusted nowhere
  kWrongHost,  // trusted, but made for another host name
};

class Device {
 public:
  // Reads a device directory: root/ (the files laid onto /etc, /home, /root
  // and /tmp), work/ (the working directory), hw/<name>/ (the files of the
  // hardware repository <name>) and modes (lines "TYPE MODE UID GID PATH",
  // see sandbox.sh). Entries not named in modes belong to root, directories
  // 0755, files 0755 when the checkout made them executable, 0644 otherwise.
  // On failure *out is left as it was.
  static lib::Status Load(const std::string& dir, Device* out);
  // The project's sample device, testdata/device.
  static lib::Status LoadSample(Device* out);

  // Entries of the device's file system. Parents that are not described get
  // root and 0755. A path must be absolute and lie below /etc, /home, /root
  // or /tmp; a bad one makes Run fail. Each call replaces an entry of the
  // same path.
  Device& File(const std::string& path, std::string content, mode_t mode = 0644, uid_t uid = 0,
               gid_t gid = 0);
  Device& Dir(const std::string& path, mode_t mode = 0755, uid_t uid = 0, gid_t gid = 0);
  Device& Symlink(const std::string& path, std::string target, uid_t uid = 0, gid_t gid = 0);
  Device& Fifo(const std::string& path, mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0);
  // Drops the entry at path and everything below it.
  Device& Remove(const std::string& path);
  const Entry* Find(const std::string& path) const;
  const Tree& files() const { return files_; }

  // The working directory: its files by relative name.
  Device& WorkFile(const std::string& name, std::string content, mode_t mode = 0644);
  Device& RemoveWorkFile(const std::string& name);
  // The product's scripts, executable.
  Device& HelperPre(std::string script) { return WorkFile("helper_pre", std::move(script), 0755); }
  Device& HelperPost(std::string script) {
    return WorkFile("helper_post", std::move(script), 0755);
  }
  const Tree& work() const { return work_; }

  // Hardware repositories: HwRepo declares one (with no file, its one commit
  // is empty), HwFile adds a file to it, RemoveHwRepo drops it.
  Device& HwRepo(const std::string& name);
  Device& HwFile(const std::string& name, const std::string& path, std::string content);
  Device& RemoveHwRepo(const std::string& name);
  const std::map<std::string, std::map<std::string, std::string>>& hw() const { return hw_; }

  // Bash snippets run in the sandbox, in the working directory, under
  // set -e: Setup before the command (with the git service already up; a
  // failure ends the run before the command), After once it has ended,
  // before the snapshot. Each call adds a snippet after the earlier ones.
  // See sandbox.sh for the variables and functions they may use.
  Device& Setup(std::string snippet);
  Device& After(std::string snippet);
  Device& Git(GitService g);
  Device& Cert(Certificate c);
  // More paths for the snapshot, besides /home and /etc/config.
  Device& Snapshot(const std::string& path);
  // Extra environment of the command.
  Device& Env(const std::string& name, const std::string& value);
  // Seconds after which the command is stopped (default 120).
  Device& Timeout(int seconds);

  // Runs the installer ($INSTALLER_BIN) with args and the given umask,
  // through InstallerLauncher() when there is one.
  RunResult Run(const std::vector<std::string>& args = {}, mode_t umask = 022) const;
  // Runs argv instead of the installer, never through a launcher: argv[0] is
  // a path or a command name.
  RunResult RunCommand(const std::vector<std::string>& argv, mode_t umask = 022) const;

 private:
  RunResult Launch(const std::vector<std::string>& launcher, const std::vector<std::string>& argv,
                   mode_t umask) const;

  Tree files_;
  Tree work_;
  std::map<std::string, std::map<std::string, std::string>> hw_;
  std::string setup_;
  std::string after_;
  GitService git_ = GitService::kAuto;
  Certificate cert_ = Certificate::kTrusted;
  std::vector<std::string> snapshots_;
  std::vector<std::string> env_;
  int timeout_ = 120;
};

// The installer binary under test: $INSTALLER_BIN, or "" when it is unset
// (Run then fails saying so). Inside the sandbox, hooks reach the copy that
// the run uses as "$SANDBOX_COMMAND", which starts it through the launcher
// when there is one.
std::string InstallerBin();

// The program, with its first arguments, that the installer runs under:
// the blank-separated words of $INSTALLER_LAUNCHER (for example
// "qemu-arm" for an installer built for armhf), or none when it is unset or
// empty. Only the installer is emulated; the programs it starts (bash, git,
// cp) are the machine's own. Words cannot hold blanks.
std::vector<std::string> InstallerLauncher();

// The host name of the git service that the installer was built for.
std::string GitHost();

// Empty when the sandbox can run here, else why not (not root, a program
// missing, namespaces refused).
std::string SandboxUnavailable();

// Skips the current test, saying why, where the sandbox cannot run.
#define SKIP_WITHOUT_SANDBOX()                                                               \
  do {                                                                                       \
    if (std::string why = testutil::SandboxUnavailable(); !why.empty()) GTEST_SKIP() << why; \
  } while (0)

// The project's source directory: $SOURCE_DIR, else the one of the build.
std::string SourceDir();

// True when line begins with a log entry's date and time,
// "YYYY/MM/DD HH:MM:SS " (with month, day, hour, minute and second in range).
bool HasLogPrefix(std::string_view line);

// text with the date and time removed from every line that begins with them;
// other lines (output of children, later lines of a long entry) unchanged.
std::string StripLogPrefixes(std::string_view text);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_SANDBOX_H_
