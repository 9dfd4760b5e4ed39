#include "internal/lib/lib.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/lib/log.h"
#include "internal/lib/sys.h"

extern char** environ;

namespace lib {

namespace {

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

// Splits an absolute or relative path into the directory that holds it and
// its last element. "a" gives ".", "/a" gives "/".
void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
    return;
  }
  *dir = slash == 0 ? "/" : path.substr(0, slash);
  *base = path.substr(slash + 1);
}

// The refusal of an entry that is neither a regular file nor a directory: a
// FIFO, a socket or a device, which could block or never end.
Status NotRegularFile(const std::string& path) {
  return Status::Error("open " + path + ": not a regular file");
}

// Opens the regular file at path for reading, without blocking on a FIFO and,
// unless links is kFollow, without following a symbolic link in its last
// component.
Status OpenForReading(const std::string& path, UniqueFd* fd, Links links) {
  int nofollow = links == Links::kFollow ? 0 : O_NOFOLLOW;
  if (int err = Open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK, 0, fd)) {
    return SysError("open", path, err);
  }
  struct stat st;
  if (int err = Fstat(fd->get(), &st)) return SysError("open", path, err);
  // A directory is left to read(2), which names it "is a directory".
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NotRegularFile(path);
  // Regular files never block; clear the flag so reads behave normally.
  int flags = fcntl(fd->get(), F_GETFL);
  if (flags >= 0) fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return Status::OK();
}

std::string RandomSuffix() {
  unsigned char bytes[6];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness only matters for O_EXCL, which retries on a clash.
    unsigned long x =
        static_cast<unsigned long>(getpid()) ^ static_cast<unsigned long>(time(nullptr));
    memcpy(bytes, &x, sizeof bytes < sizeof x ? sizeof bytes : sizeof x);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

// Replaces the file at path with the bytes that fill writes into a descriptor.
// The bytes go to a new temporary file in the same directory, created
// exclusively and never through a link; it takes the old file's owner and mode
// (new_mode less the umask for a new file), is flushed, and is renamed over
// path, after which the directory is flushed too. Every failure names path
// and removes the temporary file, so path keeps its former content.
Status ReplaceFile(const std::string& path, mode_t new_mode,
                   const std::function<Status(int fd)>& fill) {
  std::string dir, base;
  SplitPath(path, &dir, &base);
  UniqueFd dirfd;
  if (int err = Open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0, &dirfd)) {
    return SysError("open", path, err);
  }

  bool exists = false;
  struct stat old;
  {
    UniqueFd probe;
    int err = OpenAt(dirfd.get(), base.c_str(), O_PATH | O_NOFOLLOW, 0, &probe);
    if (err == 0) {
      if (int serr = Fstat(probe.get(), &old)) return SysError("open", path, serr);
      if (S_ISLNK(old.st_mode)) return SysError("open", path, ELOOP);
      if (S_ISDIR(old.st_mode)) return SysError("open", path, EISDIR);
      if (!S_ISREG(old.st_mode)) return NotRegularFile(path);
      exists = true;
    } else if (err != ENOENT) {
      return SysError("open", path, err);
    }
  }

  UniqueFd fd;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = "." + base + ".tmp-" + RandomSuffix();
    int err = OpenAt(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    if (err == 0) break;
    if (err != EEXIST || attempt == 8) return SysError("open", path, err);
  }

  Status st = fill(fd.get());
  if (st.ok()) {
    mode_t mode = exists ? (old.st_mode & 07777) : (new_mode & ~CurrentUmask());
    struct stat mine;
    int err = Fstat(fd.get(), &mine);
    if (err == 0 && exists && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid)) {
      if (int cerr = Fchown(fd.get(), old.st_uid, old.st_gid)) st = SysError("chown", path, cerr);
    } else if (err != 0) {
      st = SysError("open", path, err);
    }
    if (st.ok()) {
      if (int merr = Fchmod(fd.get(), mode)) st = SysError("chmod", path, merr);
    }
  }
  if (st.ok()) {
    if (int err = Fsync(fd.get())) st = SysError("sync", path, err);
  }
  if (st.ok()) {
    if (int err = fd.Close()) st = SysError("close", path, err);
  }
  if (st.ok()) {
    if (renameat(dirfd.get(), tmp.c_str(), dirfd.get(), base.c_str()) != 0) {
      st = SysError("rename", path, errno);
    } else {
      // The new content is in place; flushing the directory makes the
      // rename itself survive a power loss.
      if (int err = Fsync(dirfd.get())) return SysError("sync", dir, err);
      return Status::OK();
    }
  }
  fd.reset();
  unlinkat(dirfd.get(), tmp.c_str(), 0);
  return st;
}

}  // namespace

Status Bash(const std::string& command) { return Bash(command, RunOptions()); }

Status BashV(const std::string& command) { return BashV(command, RunOptions()); }

Status Bash(const std::string& command, const RunOptions& options) {
  const char* argv[] = {"/bin/bash", "-c", command.c_str(), nullptr};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    bool drop = false;
    for (const std::string& prefix : options.env_drop) drop = drop || entry.starts_with(prefix);
    if (!drop) env.push_back(*e);
  }
  for (const std::string& entry : options.env_add) env.push_back(const_cast<char*>(entry.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions)) {
    return Status::Error("fork/exec /bin/bash: " + ErrnoText(err));
  }
  int err = 0;
  if (options.dir_fd >= 0) err = posix_spawn_file_actions_addfchdir_np(&actions, options.dir_fd);
  pid_t pid;
  if (err == 0) {
    // posix_spawn has no umask of its own: the child takes the installer's
    // at the moment it is made, so it is set for just that moment. The
    // installer runs one thread, so nothing else sees the change.
    mode_t saved = options.umask ? ::umask(*options.umask) : 0;
    // posix_spawn reports a failed exec as its result, so "cannot start" and
    // "started and failed" stay apart.
    err = posix_spawn(&pid, "/bin/bash", &actions, nullptr, const_cast<char* const*>(argv),
                      env.data());
    if (options.umask) ::umask(saved);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return Status::Error("fork/exec /bin/bash: " + ErrnoText(err));
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return Status::Error("wait: " + ErrnoText(errno));
  }
  return WaitStatusError(status);
}

Status BashV(const std::string& command, const RunOptions& options) {
  std::string entry = "cmd: ";
  entry.append(command).push_back('\n');
  Log(entry);
  return Bash(command, options);
}

Status CopyFile(const std::string& src, const std::string& dst) {
  UniqueFd in;
  if (Status st = OpenForReading(src, &in, Links::kRefuse); !st.ok()) return st;
  return ReplaceFile(dst, 0666, [&](int out) -> Status {
    char buf[65536];
    for (;;) {
      ssize_t n = read(in.get(), buf, sizeof buf);
      if (n == 0) return Status::OK();
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("read", src, errno);
      }
      if (int err = WriteAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
        return SysError("write", dst, err);
      }
    }
  });
}

Status ReadFile(const std::string& path, std::string* out, Links links) {
  out->clear();
  UniqueFd fd;
  if (Status st = OpenForReading(path, &fd, links); !st.ok()) return st;
  if (int err = ReadAll(fd.get(), out)) {
    out->clear();
    return SysError("read", path, err);
  }
  return Status::OK();
}

Status WriteFile(const std::string& path, std::string_view text) {
  return ReplaceFile(path, 0644, [&](int fd) -> Status {
    if (int err = WriteAll(fd, text)) return SysError("write", path, err);
    return Status::OK();
  });
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::OK();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Create the parents first, from the top down.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.find_last_of('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash), mode); !s.ok()) return s;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile; a directory there is success.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::OK();
    return SysError("mkdir", path, err);
  }
  return Status::OK();
}

}  // namespace lib
