// The shell runner and the whole-file helpers: the only ways in which the
// rest of the installer starts programs and reads, writes or copies files.
// They hold no state, never retry, write no log line (except BashV's one
// "cmd:" entry) and return every failure as a Status in the platform's form:
// "op path: text", "exit status N", "signal: killed", or
// "fork/exec /bin/bash: text".
//
// Files are never opened through a symbolic link in their last component, and
// every file that is rewritten is replaced atomically: the new bytes go to a
// temporary file beside it, which takes the old file's owner and mode, is
// flushed, and is renamed over the old one. A failure leaves the old file as it
// was and no temporary file behind.
#ifndef INTERNAL_LIB_LIB_H_
#define INTERNAL_LIB_LIB_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/status.h"

namespace lib {

// Runs /bin/bash -c command on the installer's own standard streams,
// environment and working directory, and waits for it. OK when the shell
// exits with status 0.
Status Bash(const std::string& command);

// Logs "cmd: " and the command as one entry, then runs Bash.
Status BashV(const std::string& command);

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
};

// Bash and BashV with the child's working directory, environment and umask
// taken from options. The installer's own umask is the same again when they
// return.
Status Bash(const std::string& command, const RunOptions& options);
Status BashV(const std::string& command, const RunOptions& options);

// Copies the regular file src onto dst and flushes it to disk. An existing dst
// keeps its owner and mode; a new one gets 0666 less the umask. A symbolic
// link at src or dst is refused ("open PATH: too many levels of symbolic
// links"); on any failure dst is left as it was.
Status CopyFile(const std::string& src, const std::string& dst);

// Whether a symbolic link in the last component of a path is followed.
// Files in a directory that another user owns are read with kRefuse, so that
// a planted link cannot make root read what it points to.
enum class Links { kRefuse, kFollow };

// Reads the whole regular file at path into *out (empty on failure). A
// symbolic link at path is refused unless links is kFollow; any other entry
// that is neither a regular file nor a directory, which could block (a FIFO),
// is refused too.
Status ReadFile(const std::string& path, std::string* out, Links links = Links::kRefuse);

// Replaces the file at path by text and flushes it to disk. An existing file
// keeps its owner and mode; a new one gets 0644 less the umask.
Status WriteFile(const std::string& path, std::string_view text);

// Creates path with all missing parents, each new one with mode less the
// umask. An existing directory is success; an existing entry that is not a
// directory fails with "mkdir PATH: not a directory".
Status MkdirAll(const std::string& path, mode_t mode);

}  // namespace lib

#endif  // INTERNAL_LIB_LIB_H_
