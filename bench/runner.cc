// SPDX-License-Identifier: GPL-3.0-or-later
// bench_runner: times whole processes side by side. It runs a few commands in
// turn, round after round (forwards in even rounds, backwards in odd ones, so
// that a slow drift of the machine falls on all of them alike), and prints one
// JSON line with every run's wall time and peak resident set size.
//
//   bench_runner [--rounds N] [--warmup N] [--tag KEY=VALUE]...
//                [--expect NAME=TEXT]... [--before NAME=PROGRAM]...
//                -- NAME CMD [ARG...] [:: NAME CMD [ARG...]]...
//
// CMD is started by path (posix_spawn, no shell) with standard input from
// /dev/null and standard output and error into a scratch file, which is shown
// when a run fails. A run fails when it exits with a status other than 0, or
// when --expect names it and its output lacks TEXT (a program that reports
// a failure with exit status 0 cannot pass for a fast one). --before names a
// program (by path, without arguments) that is started the same way before
// each run of NAME, outside the timed span, to bring the files into the state
// that run is meant to find; when it fails, the whole benchmark fails.
// Warm-up rounds run first and are not recorded. The peak RSS is the child's
// ru_maxrss from wait4; it can never be below the runner's own, which the line
// also gives.
//
// Exit status 0 when every run exited with 0; 1, with the failed run's
// output on standard error, when one did not; 2 for a usage error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/clock.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"

extern char** environ;

namespace {

struct Command {
  std::string name;
  std::vector<std::string> expect;
  std::string before;
  std::vector<std::string> argv;
  std::vector<long long> wall_ns;
  std::vector<long> maxrss_kib;
};

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "bench_runner: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: bench_runner [--rounds N] [--warmup N] [--tag KEY=VALUE]... "
               "[--expect NAME=TEXT]... [--before NAME=PROGRAM]... -- NAME CMD [ARG...] "
               "[:: NAME CMD [ARG...]]...\n");
  std::exit(2);
}

// Names and tags go into the JSON line unescaped, so they are kept to
// characters that need no escaping.
bool Plain(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

int Count(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (*end != '\0' || v < 0 || v > 1000000) Usage(std::string("bad count: ") + text);
  return static_cast<int>(v);
}

// Starts argv with its output in scratch, emptied first, and waits for it:
// false (and a message naming name) when it cannot be started or waited for.
bool SpawnAndWait(const std::string& name, std::vector<std::string>& args, int scratch, int* status,
                  struct rusage* ru, long long* wall) {
  if (ftruncate(scratch, 0) != 0 || lseek(scratch, 0, SEEK_SET) != 0) {
    std::fprintf(stderr, "bench_runner: scratch file: %s\n", lib::ErrnoText(errno).c_str());
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, scratch, 1);
  posix_spawn_file_actions_adddup2(&actions, scratch, 2);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  long long start = bench::NowNs();
  pid_t pid;
  int err = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "bench_runner: %s: cannot start %s: %s\n", name.c_str(), argv[0],
                 lib::ErrnoText(err).c_str());
    return false;
  }
  while (wait4(pid, status, 0, ru) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "bench_runner: wait: %s\n", lib::ErrnoText(errno).c_str());
      return false;
    }
  }
  *wall = bench::NowNs() - start;
  return true;
}

std::string ScratchText(int scratch) {
  std::string out;
  lseek(scratch, 0, SEEK_SET);
  lib::ReadAll(scratch, &out);
  return out;
}

// Runs c once (after its --before program) with its output in scratch; false
// (and a message) on failure.
bool RunOnce(Command* c, int scratch, bool record) {
  int status = 0;
  struct rusage ru;
  long long wall = 0;
  if (!c->before.empty()) {
    std::vector<std::string> before = {c->before};
    if (!SpawnAndWait(c->name, before, scratch, &status, &ru, &wall)) return false;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "bench_runner: %s: %s failed; its output:\n%s\n", c->name.c_str(),
                   c->before.c_str(), ScratchText(scratch).c_str());
      return false;
    }
  }
  if (!SpawnAndWait(c->name, c->argv, scratch, &status, &ru, &wall)) return false;
  bool exited_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string out;
  if (!exited_ok || !c->expect.empty()) out = ScratchText(scratch);
  if (!exited_ok) {
    std::fprintf(stderr, "bench_runner: %s failed (%s %d); its output:\n%s\n", c->name.c_str(),
                 WIFEXITED(status) ? "exit status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status), out.c_str());
    return false;
  }
  for (const std::string& text : c->expect) {
    if (out.find(text) == std::string::npos) {
      std::fprintf(stderr, "bench_runner: %s did not print \"%s\"; its output:\n%s\n",
                   c->name.c_str(), text.c_str(), out.c_str());
      return false;
    }
  }
  if (record) {
    c->wall_ns.push_back(wall);
    c->maxrss_kib.push_back(ru.ru_maxrss);
  }
  return true;
}

template <typename T>
std::string JsonList(const std::vector<T>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  int warmup = 1;
  std::vector<std::string> tags;
  std::vector<std::string> expects;
  std::vector<std::string> befores;
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc) Usage("missing value after " + std::string(a));
    if (a == "--rounds") {
      rounds = Count(argv[++i]);
    } else if (a == "--warmup") {
      warmup = Count(argv[++i]);
    } else if (a == "--tag") {
      std::string_view t = argv[++i];
      size_t eq = t.find('=');
      if (eq == 0 || eq == std::string_view::npos || !Plain(t)) {
        Usage("bad tag: " + std::string(t));
      }
      tags.emplace_back(t);
    } else if (a == "--expect") {
      std::string_view t = argv[++i];
      size_t eq = t.find('=');
      if (eq == 0 || eq == std::string_view::npos) Usage("bad --expect: " + std::string(t));
      expects.emplace_back(t);
    } else if (a == "--before") {
      std::string_view t = argv[++i];
      size_t eq = t.find('=');
      if (eq == 0 || eq == std::string_view::npos || eq + 1 == t.size()) {
        Usage("bad --before: " + std::string(t));
      }
      befores.emplace_back(t);
    } else {
      Usage("unknown option: " + std::string(a));
    }
  }
  std::vector<Command> commands;
  while (i < argc) {
    Command c;
    c.name = argv[i++];
    if (!Plain(c.name)) Usage("bad command name");
    for (; i < argc && std::strcmp(argv[i], "::") != 0; ++i) c.argv.emplace_back(argv[i]);
    if (i < argc) ++i;  // the "::"
    if (c.argv.empty()) Usage("no command after " + c.name);
    commands.push_back(std::move(c));
  }
  if (commands.empty()) Usage("no command given");
  for (const std::string& e : expects) {
    size_t eq = e.find('=');
    bool found = false;
    for (Command& c : commands) {
      if (c.name == e.substr(0, eq)) {
        c.expect.push_back(e.substr(eq + 1));
        found = true;
      }
    }
    if (!found) Usage("--expect names no command: " + e);
  }
  for (const std::string& b : befores) {
    size_t eq = b.find('=');
    bool found = false;
    for (Command& c : commands) {
      if (c.name == b.substr(0, eq)) {
        if (!c.before.empty()) Usage("two --before for " + c.name);
        c.before = b.substr(eq + 1);
        found = true;
      }
    }
    if (!found) Usage("--before names no command: " + b);
  }
  if (rounds == 0) Usage("--rounds must be at least 1");

  const char* dir = std::getenv("TMPDIR");
  std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/bench_runner.XXXXXX";
  int scratch = mkstemp(templ.data());
  if (scratch < 0) {
    std::fprintf(stderr, "bench_runner: mkstemp %s: %s\n", templ.c_str(),
                 lib::ErrnoText(errno).c_str());
    return 1;
  }
  unlink(templ.c_str());
  lib::UniqueFd scratch_fd(scratch);

  const size_t n = commands.size();
  for (int r = 0; r < warmup + rounds; ++r) {
    bool record = r >= warmup;
    for (size_t k = 0; k < n; ++k) {
      size_t idx = (r % 2 == 0) ? k : n - 1 - k;
      if (!RunOnce(&commands[idx], scratch, record)) return 1;
    }
  }

  struct rusage self;
  getrusage(RUSAGE_SELF, &self);
  std::string line = "{\"bench\":\"proc\"";
  for (const std::string& t : tags) {
    size_t eq = t.find('=');
    line += ",\"" + t.substr(0, eq) + "\":\"" + t.substr(eq + 1) + "\"";
  }
  line += ",\"rounds\":" + std::to_string(rounds);
  line += ",\"runner_maxrss_kib\":" + std::to_string(self.ru_maxrss);
  line += ",\"commands\":{";
  for (size_t k = 0; k < n; ++k) {
    const Command& c = commands[k];
    if (k > 0) line += ",";
    line += "\"" + c.name + "\":{\"wall_ns\":" + JsonList(c.wall_ns) +
            ",\"maxrss_kib\":" + JsonList(c.maxrss_kib) + "}";
  }
  line += "}}\n";
  std::fputs(line.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
