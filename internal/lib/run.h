// SPDX-License-Identifier: GPL-3.0-or-later
// The shell runner: starts /bin/bash -c on the installer's own streams, or,
// as its options say, in a directory, environment and umask of the caller's
// choosing, cut off from the installer (no terminal, no descriptor, no
// working directory of its own) with what it says relayed escaped and a time
// limit after which it is killed. It also holds the waits for a child that
// the child unit of pi's (internal/pichild) shares: a wait bounded by a
// deadline and the text of a wait status. Nothing here keeps state or logs,
// except BashV's "cmd:" entry; every failure comes back as a Status: "exit
// status N", "signal: killed", "fork/exec /bin/bash: text".
#ifndef INTERNAL_LIB_RUN_H_
#define INTERNAL_LIB_RUN_H_

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/lib/status.h"

namespace lib {

// Runs /bin/bash -c command on the installer's own standard streams,
// environment and working directory, and waits for it. OK when the shell
// exits with status 0.
Status Bash(const std::string& command);

// What a child started through the run options gets instead of the
// installer's own settings.
struct RunOptions {
  // The working directory, given as an open directory descriptor, so that no
  // rename of its path between opening and starting changes where the child
  // runs; -1 keeps the installer's own.
  int dir_fd = -1;
  // Entries of the inherited environment that begin with one of these texts
  // are left out ("GIT_" drops every GIT_ variable, "HOME=" just HOME).
  std::vector<std::string> env_drop;
  // NAME=VALUE entries added after the inherited ones that remain.
  std::vector<std::string> env_add;
  // The child's umask; unset keeps the installer's.
  std::optional<mode_t> umask;
  // The policies below are for a child with another user's rights, which
  // that user could take over (trace it).
  // /dev/null as standard input.
  bool null_stdin = false;
  // A session of its own, so it has no controlling terminal to push
  // keystrokes into.
  bool new_session = false;
  // No descriptor beyond the standard three, not even one the installer
  // inherited without close-on-exec.
  bool close_others = false;
  // / as its working directory unless dir_fd gives one (the user could enter
  // the installer's own through /proc, past the directories above it).
  bool root_dir = false;
  // When set, only inherited entries that begin with one of these texts are
  // kept (the user could read the rest in /proc as well); env_drop still
  // applies to them.
  std::optional<std::vector<std::string>> env_keep;
  // Its standard output and error through a pipe, copied to the installer's
  // standard error as lib::Relayed shows it (the first kMaxRelayed bytes):
  // every line escaped and marked as relayed.
  bool relay_output = false;
  // For a child whose user could stop it or keep its output open for ever:
  // after this many milliseconds it is killed ("signal: killed") and what
  // it said until then is relayed. -1 lets it run to its end.
  int time_limit_ms = -1;
};

// What a child with relay_output may say at most; the rest is read and
// dropped.
inline constexpr size_t kMaxRelayed = 64 << 10;

// Bash with the child's working directory, environment and umask taken from
// options; BashV first logs "cmd: " and the command as one entry, its line
// feeds kept and other controls escaped (lib::PrintableLines). The
// installer's own umask is the same again when they return.
Status Bash(const std::string& command, const RunOptions& options);
Status BashV(const std::string& command, const RunOptions& options);

// The environment a child started with options gets, from the inherited
// entries (null-terminated): env_keep, then env_drop, then env_add.
std::vector<std::string> ChildEnvironment(const char* const* inherited, const RunOptions& options);

// The clock of every deadline.
using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, rounded up, 0 once it has passed.
int LeftMs(Clock::time_point deadline);

// A wait status as a result: OK for exit status 0, else "exit status N" or
// "signal: NAME" (with " (core dumped)").
Status WaitStatusError(int status);

// Waits for the child pid to end and puts its wait status in *status. A
// limited child is waited for until deadline, then killed (*killed, when
// given, says so); a stopped one dies all the same. A killed child is waited
// for a few seconds more at most; one still there then (in the kernel,
// uninterruptibly) is left unreaped, and *status says it was killed.
// "wait: text" when the wait itself fails.
Status WaitChild(pid_t pid, bool limited, Clock::time_point deadline, int* status, bool* killed);

}  // namespace lib

#endif  // INTERNAL_LIB_RUN_H_
