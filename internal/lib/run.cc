// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/run.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "internal/lib/log.h"
#include "internal/lib/sys.h"

extern char** environ;

namespace lib {

Status WaitStatusError(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return Status::OK();
    return Status::Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    const char* desc = strsignal(WTERMSIG(status));
    std::string text = "signal: " + SmallFirstLetter(desc ? desc : "unknown signal");
    if (WCOREDUMP(status)) text += " (core dumped)";
    return Status::Error(std::move(text));
  }
  return Status::Error("exit status " + std::to_string(status));
}

int LeftMs(Clock::time_point deadline) {
  // Rounded up: a wait of the milliseconds left must not end before the
  // deadline, or a time limit would be cut short by up to a millisecond.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

namespace {

// How long a killed child is waited for. A SIGKILL ends any process at once,
// unless it waits in the kernel uninterruptibly (in a read from a FUSE file
// system that never answers, say): root does not wait on such a child
// beyond this, and leaves it for init to reap once the run has ended.
constexpr int kReapMs = 5'000;

// The wait status of a process that SIGKILL ended, for a killed child that
// did not leave the kernel in time.
constexpr int kKilledStatus = SIGKILL;

}  // namespace

Status WaitChild(pid_t pid, bool limited, Clock::time_point deadline, int* status, bool* killed) {
  // A limited child's end is waited for on a descriptor of the process, so
  // the wait ends the moment it exits; where the kernel has none, it is
  // polled for at growing intervals, short at first, since a child whose
  // output has ended is usually about to exit.
  UniqueFd pidfd;
  const bool on_pidfd = limited && PidFd(pid, &pidfd) == 0;
  int nap_ms = 1;
  bool sent = false;
  Clock::time_point until = deadline;
  for (;;) {
    if (limited && !sent && LeftMs(until) == 0) {
      (void)Kill(pid, SIGKILL);
      sent = true;
      until = Clock::now() + std::chrono::milliseconds(kReapMs);
    }
    if (limited && sent && LeftMs(until) == 0) {
      *status = kKilledStatus;
      break;
    }
    bool ended = false;
    if (int err = WaitPid(pid, limited, status, &ended)) {
      return Status::Error("wait: " + ErrnoText(err));
    }
    if (ended) break;
    bool ready;
    if (on_pidfd) {
      (void)WaitReadable(pidfd.get(), LeftMs(until), &ready);
    } else {
      (void)WaitReadable(-1, std::min(LeftMs(until), nap_ms), &ready);
      nap_ms = std::min(nap_ms * 2, 20);
    }
  }
  if (killed != nullptr) *killed = sent;
  return Status::OK();
}

Status Bash(const std::string& command) { return Bash(command, RunOptions()); }

std::vector<std::string> ChildEnvironment(const char* const* inherited, const RunOptions& options) {
  std::vector<std::string> env;
  for (const char* const* e = inherited; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool keep = !options.env_keep.has_value();
    if (!keep) {
      for (const std::string& prefix : *options.env_keep) keep = keep || entry.starts_with(prefix);
    }
    for (const std::string& prefix : options.env_drop) keep = keep && !entry.starts_with(prefix);
    if (keep) env.emplace_back(entry);
  }
  env.insert(env.end(), options.env_add.begin(), options.env_add.end());
  return env;
}

namespace {

// A started shell, until it has been waited for.
struct BashChild {
  pid_t pid = -1;
  // The read end of its output, with relay_output.
  UniqueFd output;
  // Whether it has a time limit, and when that ends.
  bool limited = false;
  Clock::time_point deadline;
};

// Starts /bin/bash -c command as options say; "fork/exec /bin/bash: text"
// when it cannot.
Status StartBash(const std::string& command, const RunOptions& options, BashChild* child) {
  const std::vector<std::string> env = ChildEnvironment(environ, options);
  std::vector<char*> envp;
  for (const std::string& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};

  SpawnSetup setup;
  setup.dir_fd = options.dir_fd;
  if (options.dir_fd < 0 && options.root_dir) setup.dir_path = "/";
  setup.close_others = options.close_others;
  setup.new_session = options.new_session;
  setup.umask = options.umask;
  UniqueFd null, out_write;
  if (options.null_stdin) {
    if (int err = Open("/dev/null", O_RDONLY, 0, &null)) {
      return Status::Error("fork/exec /bin/bash: " + ErrnoText(err));
    }
    setup.stdin_fd = null.get();
  }
  if (options.relay_output) {
    if (int err = Pipe(&child->output, &out_write)) {
      return Status::Error("fork/exec /bin/bash: " + ErrnoText(err));
    }
    setup.output_fd = out_write.get();
  }
  child->limited = options.time_limit_ms >= 0;
  child->deadline =
      Clock::now() + std::chrono::milliseconds(child->limited ? options.time_limit_ms : 0);
  if (int err =
          Spawn("/bin/bash", const_cast<char* const*>(argv), envp.data(), setup, &child->pid)) {
    child->output.reset();
    return Status::Error("fork/exec /bin/bash: " + ErrnoText(err));
  }
  // out_write closes here: only the child may hold the write end, so that
  // the pipe ends with it.
  return Status::OK();
}

// Copies what the child says to standard error, as relay_output says, until
// its output ends or its time is up; nothing without relay_output.
void RelayOutput(BashChild* child) {
  if (child->output.get() < 0) return;
  std::string said;
  // A failed read only loses what the child says, never the wait; one that
  // ran out of time ends in the wait that follows.
  (void)ReadKeeping(child->output.get(), &said, kMaxRelayed,
                    child->limited ? LeftMs(child->deadline) : -1);
  child->output.reset();
  // Its user could take it over: every line of it is marked as relayed, so
  // that none passes for an entry of the log.
  (void)WriteAll(STDERR_FILENO, Relayed(said));
}

// Waits for the child's end, killing it once its time is up; OK for exit
// status 0.
Status FinishBash(BashChild* child) {
  child->output.reset();
  int status = 0;
  if (Status st = WaitChild(child->pid, child->limited, child->deadline, &status, nullptr);
      !st.ok()) {
    return st;
  }
  return WaitStatusError(status);
}

}  // namespace

Status Bash(const std::string& command, const RunOptions& options) {
  BashChild child;
  if (Status st = StartBash(command, options, &child); !st.ok()) return st;
  RelayOutput(&child);
  return FinishBash(&child);
}

Status BashV(const std::string& command, const RunOptions& options) {
  // The command's line breaks are its layout and stay; every other control
  // character is shown escaped, as in every logged value. A caller that puts
  // a value into a command quotes the value's own line breaks away (see
  // CloneScript), so none of them can start a line here.
  Log("cmd: " + PrintableLines(command) + "\n");
  return Bash(command, options);
}

}  // namespace lib
