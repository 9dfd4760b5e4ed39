// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/lib.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <vector>

#include "internal/lib/log.h"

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

// A NUL byte would end the path early where the kernel reads it, so that
// "/etc/shadow\0/x" named /etc/shadow.
bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

// The refusal of an entry that is neither a regular file nor a directory: a
// FIFO, a socket or a device, which could block or never end.
Status NotRegularFile(std::string_view op, const std::string& path) {
  return Status::Error(std::string(op) + " " + path + ": not a regular file");
}

// Opens the regular file at path for reading, without blocking on a FIFO and,
// unless links is kFollow, without following a symbolic link in its last
// component.
Status OpenForReading(const std::string& path, UniqueFd* fd, Links links) {
  if (HasNul(path)) return SysError("open", path, EINVAL);
  int nofollow = links == Links::kFollow ? 0 : O_NOFOLLOW;
  if (int err = Open(path.c_str(), O_RDONLY | nofollow | O_NONBLOCK | O_NOCTTY, 0, fd)) {
    return SysError("open", path, err);
  }
  struct stat st;
  if (int err = Fstat(fd->get(), &st)) return SysError("open", path, err);
  // A directory is left to read(2), which names it "is a directory".
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return NotRegularFile("open", path);
  // Regular files never block; clear the flag so reads behave normally.
  if (int err = ClearNonBlocking(fd->get())) return SysError("open", path, err);
  return Status::OK();
}

constexpr char kTempInfix[] = ".tmp-";

// The temporary files of base: "." base ".tmp-" and random digits.
std::string TempPrefix(std::string_view base) {
  // Appended, not "." + std::string: GCC 12 -O3 warns falsely on that (-Wrestrict).
  std::string prefix(".");
  prefix.append(base).append(kTempInfix);
  return prefix;
}

// Removes what a run killed between creating its temporary file and renaming
// it left behind. Only regular files of the name pattern that belong to this
// process's user are removed; anything else is not ours and stays. The
// clean-up is best effort: it never makes the replace fail.
void RemoveStaleTemps(int dirfd, const std::string& base) {
  std::vector<std::string> names;
  UniqueFd list;
  if (OpenAt(dirfd, ".", O_RDONLY | O_DIRECTORY, 0, &list) != 0) return;
  if (ReadDirNames(list.get(), &names) != 0) return;
  uid_t me = EffectiveUid();
  const std::string prefix = TempPrefix(base);
  for (const std::string& name : names) {
    if (!IsRandomName(name, prefix)) continue;
    struct stat st;
    if (FstatAt(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_uid == me) (void)UnlinkAt(dirfd, name.c_str(), 0);
  }
}

// What the new file gets before it is renamed into place.
struct NewFile {
  bool set_owner = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
};

// Replaces the entry base of directory dirfd (dir and path being their names
// for errors) by content, through a temporary file created exclusively and
// never through a link. It gets owner (when set) and mode on its own
// descriptor, is flushed, renamed over base, and the directory is flushed.
Status Replace(int dirfd, const std::string& dir, const std::string& base, const std::string& path,
               std::string_view content, const NewFile& nf) {
  RemoveStaleTemps(dirfd, base);
  UniqueFd fd;
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    // Uniqueness only matters for O_EXCL, which retries on a clash: digits
    // from the clock serve where the kernel's random source fails.
    (void)RandomName(TempPrefix(base), &tmp);
    int err = OpenAt(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
    if (err == 0) break;
    if (err != EEXIST || attempt == 8) return SysError("open", path, err);
  }
  Status st;
  if (int err = WriteAll(fd.get(), content)) st = SysError("write", path, err);
  if (st.ok() && nf.set_owner) {
    if (int err = Fchown(fd.get(), nf.uid, nf.gid)) st = SysError("chown", path, err);
  }
  if (st.ok()) {
    if (int err = Fchmod(fd.get(), nf.mode)) st = SysError("chmod", path, err);
  }
  if (st.ok()) {
    if (int err = Fsync(fd.get())) st = SysError("sync", path, err);
  }
  if (st.ok()) {
    if (int err = fd.Close()) st = SysError("close", path, err);
  }
  if (st.ok()) {
    if (int err = RenameAt(dirfd, tmp.c_str(), dirfd, base.c_str())) {
      st = SysError("rename", path, err);
    } else {
      // The new content is in place; flushing the directory makes the
      // rename itself survive a power loss, and a failure there is one.
      if (int serr = Fsync(dirfd)) return SysError("sync", dir, serr);
      return Status::OK();
    }
  }
  fd.reset();
  (void)UnlinkAt(dirfd, tmp.c_str(), 0);
  return st;
}

// The kind of entry at name, not following a link, as the refusal that a
// file helper gives for it (op path: text), or OK for a regular file. *exists
// is false for a missing entry (also OK).
Status CheckFileEntry(int dirfd, const std::string& name, const std::string& path,
                      std::string_view op, bool follow, struct stat* st, bool* exists) {
  *exists = false;
  int err = FstatAt(dirfd, name.c_str(), st, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (err == ENOENT) return Status::OK();
  if (err != 0) return SysError(op, path, err);
  if (S_ISLNK(st->st_mode)) return SysError(op, path, ELOOP);
  if (S_ISDIR(st->st_mode)) return SysError(op, path, EISDIR);
  if (!S_ISREG(st->st_mode)) return NotRegularFile(op, path);
  *exists = true;
  return Status::OK();
}

// Opens the regular file name of dirfd that CheckFileEntry found as *st; a
// different file found there by now (a swap) is refused.
Status OpenCheckedFile(int dirfd, const std::string& name, const std::string& path,
                       std::string_view op, const struct stat& st, UniqueFd* fd) {
  if (int err = OpenAt(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, fd)) {
    return SysError(op, path, err);
  }
  struct stat now;
  if (int err = Fstat(fd->get(), &now)) return SysError(op, path, err);
  if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || !S_ISREG(now.st_mode)) {
    return NotRegularFile(op, path);
  }
  if (now.st_nlink != 1) return SysError(op, path, EMLINK);
  if (int err = ClearNonBlocking(fd->get())) return SysError(op, path, err);
  return Status::OK();
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 once it has passed.
int LeftMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// Waits for the child pid to end and puts its wait status in *status. A
// limited child is waited for until deadline, then killed (*killed, when
// given, says so); a stopped one dies all the same.
Status WaitChild(pid_t pid, bool limited, Clock::time_point deadline, int* status, bool* killed) {
  // A limited child's end is waited for on a descriptor of the process, so
  // the wait ends the moment it exits; where the kernel has none, it is
  // polled for at growing intervals, short at first, since a child whose
  // output has ended is usually about to exit.
  UniqueFd pidfd;
  const bool on_pidfd = limited && PidFd(pid, &pidfd) == 0;
  int nap_ms = 1;
  bool sent = false;
  for (;;) {
    if (limited && !sent && LeftMs(deadline) == 0) {
      (void)Kill(pid, SIGKILL);
      sent = true;
    }
    bool ended = false;
    if (int err = WaitPid(pid, limited && !sent, status, &ended)) {
      return Status::Error("wait: " + ErrnoText(err));
    }
    if (ended) break;
    {
      bool ready;
      if (on_pidfd) {
        (void)WaitReadable(pidfd.get(), LeftMs(deadline), &ready);
      } else {
        (void)WaitReadable(-1, std::min(LeftMs(deadline), nap_ms), &ready);
        nap_ms = std::min(nap_ms * 2, 20);
      }
    }
  }
  if (killed != nullptr) *killed = sent;
  return Status::OK();
}

}  // namespace

void SplitPath(const std::string& path, std::string* dir, std::string* base) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    *dir = std::string(".");  // moved in: GCC 12 -O3 warns falsely on assign (-Wrestrict)
    *base = path;
    return;
  }
  *dir = slash == 0 ? std::string(1, '/') : path.substr(0, slash);
  *base = path.substr(slash + 1);
}

int RandomName(std::string_view prefix, std::string* name) {
  unsigned char bytes[kRandomDigits / 2];
  int err = Random(bytes, sizeof bytes);
  if (err != 0) {
    auto ticks = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (unsigned char& b : bytes) {
      b = static_cast<unsigned char>(ticks);
      ticks >>= 8;
    }
  }
  name->assign(prefix);
  for (unsigned char b : bytes) AppendHex(b, 2, name);
  return err;
}

bool IsRandomName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomDigits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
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

void RelayOutput(BashChild* child) {
  if (child->output.get() < 0) return;
  std::string said;
  // A failed read only loses what the child says, never the wait; one that
  // ran out of time ends in the wait that follows.
  (void)ReadKeeping(child->output.get(), &said, kMaxRelayed,
                    child->limited ? LeftMs(child->deadline) : -1);
  child->output.reset();
  // Its user could take it over: a line break stays only before an
  // indented line and at the end, so that none of its lines passes for an
  // entry of the log.
  (void)WriteAll(STDERR_FILENO, PrintableLines(said));
}

Status FinishBash(BashChild* child) {
  child->output.reset();
  int status = 0;
  if (Status st = WaitChild(child->pid, child->limited, child->deadline, &status, nullptr);
      !st.ok()) {
    return st;
  }
  return WaitStatusError(status);
}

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

Status ReadFile(const std::string& path, std::string* out, Links links, uint64_t max) {
  out->clear();
  UniqueFd fd;
  if (Status st = OpenForReading(path, &fd, links); !st.ok()) return st;
  if (int err = ReadAll(fd.get(), out, max)) {
    out->clear();
    out->shrink_to_fit();
    return SysError("read", path, err);
  }
  return Status::OK();
}

Status WriteFile(const std::string& path, std::string_view text) {
  if (HasNul(path)) return SysError("open", path, EINVAL);
  std::string dir, base;
  SplitPath(path, &dir, &base);
  UniqueFd dirfd;
  if (int err = Open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0, &dirfd)) {
    return SysError("open", path, err);
  }
  struct stat old;
  bool exists = false;
  if (Status st = CheckFileEntry(dirfd.get(), base, path, "open", false, &old, &exists); !st.ok()) {
    return st;
  }
  NewFile nf;
  if (exists) {
    nf.set_owner = true;
    nf.uid = old.st_uid;
    nf.gid = old.st_gid;
    nf.mode = old.st_mode & 07777;
  } else {
    nf.mode = 0644 & ~CurrentUmask();
  }
  return Replace(dirfd.get(), dir, base, path, text, nf);
}

Status FlushFile(const std::string& path) {
  UniqueFd fd;
  if (Status st = OpenForReading(path, &fd, Links::kRefuse); !st.ok()) return st;
  if (int err = Fsync(fd.get())) return SysError("sync", path, err);
  return Status::OK();
}

Status MkdirAll(const std::string& path, mode_t mode, UniqueFd* out) {
  if (HasNul(path)) return SysError("mkdir", path, EINVAL);
  UniqueFd cur;
  bool absolute = !path.empty() && path[0] == '/';
  if (int err = Open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY, 0, &cur)) {
    return SysError("mkdir", path, err);
  }
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    std::string name = path.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    const std::string prefix = path.substr(0, end);
    UniqueFd next;
    int err = OpenAt(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY, 0, &next);
    if (err == ENOENT) {
      err = MkdirAt(cur.get(), name.c_str(), mode);
      // Someone else may have made it meanwhile; a directory there is success.
      if (err != 0 && err != EEXIST) return SysError("mkdir", prefix, err);
      err = OpenAt(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY, 0, &next);
    }
    if (err != 0) return SysError("mkdir", prefix, err);
    cur = std::move(next);
  }
  if (out != nullptr) *out = std::move(cur);
  return Status::OK();
}

Status InstallFile(int dirfd, const std::string& name, const std::string& path,
                   std::string_view content, uid_t owner, gid_t group, mode_t mode) {
  if (HasNul(path) || HasNul(name)) return SysError("open", path, EINVAL);
  struct stat st;
  bool exists = false;
  if (Status s = CheckFileEntry(dirfd, name, path, "open", false, &st, &exists); !s.ok()) return s;
  if (exists && st.st_nlink != 1) return SysError("open", path, EMLINK);
  // Someone other than owner may hold the file open for writing (its owner
  // before, or anyone its mode let in): given to owner in place, it would
  // take whatever that one writes under owner's name. Only a file that has
  // the owner and group already, writable by nobody else, keeps its inode.
  // (st is filled only for an entry that exists.)
  bool trusted = exists && st.st_uid == owner && st.st_gid == group && (st.st_mode & 022) == 0;
  if (trusted && static_cast<uint64_t>(st.st_size) == content.size()) {
    UniqueFd fd;
    if (Status s = OpenCheckedFile(dirfd, name, path, "open", st, &fd); !s.ok()) return s;
    std::string now;
    int err = ReadAll(fd.get(), &now, content.size());
    if (err != 0 && err != EFBIG) return SysError("read", path, err);
    // Unchanged: nothing is written or flushed, the entry keeps its inode.
    if (err == 0 && now == content) return ChangeOwnerAndMode(fd.get(), path, owner, group, mode);
  }
  std::string dir, base;
  SplitPath(path, &dir, &base);
  NewFile nf;
  nf.set_owner = true;
  nf.uid = owner;
  nf.gid = group;
  nf.mode = mode;
  return Replace(dirfd, dir, name, path, content, nf);
}

Status OpenEntry(int dirfd, const char* name, const std::string& path, bool follow, bool directory,
                 UniqueFd* fd) {
  if (HasNul(path)) return SysError("chown", path, EINVAL);
  if (directory) {
    // O_DIRECTORY refuses every other kind of entry before it is opened.
    int err = OpenAt(dirfd, name, O_RDONLY | O_DIRECTORY | (follow ? 0 : O_NOFOLLOW), 0, fd);
    if (err == ENOTDIR && !follow) {
      // A link there gives ENOTDIR too; name it as the link it is.
      struct stat st;
      if (FstatAt(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) err = ELOOP;
    }
    if (err != 0) return SysError("chown", path, err);
    return Status::OK();
  }
  struct stat st;
  bool exists = false;
  if (Status s = CheckFileEntry(dirfd, name, path, "chown", follow, &st, &exists); !s.ok()) {
    return s;
  }
  if (!exists) return SysError("chown", path, ENOENT);
  if (st.st_nlink != 1) return SysError("chown", path, EMLINK);
  return OpenCheckedFile(dirfd, name, path, "chown", st, fd);
}

Status ChangeOwnerAndMode(int fd, const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  if (int err = Fchown(fd, owner, group)) return SysError("chown", path, err);
  if (int err = Fchmod(fd, mode)) return SysError("chmod", path, err);
  return Status::OK();
}

Status SetOwnerAndMode(int dirfd, const char* name, const std::string& path, uid_t owner,
                       gid_t group, mode_t mode, bool follow, bool directory) {
  UniqueFd fd;
  if (Status st = OpenEntry(dirfd, name, path, follow, directory, &fd); !st.ok()) return st;
  return ChangeOwnerAndMode(fd.get(), path, owner, group, mode);
}

Status LockFile(const std::string& path, UniqueFd* fd, const std::function<void()>& on_wait) {
  if (HasNul(path)) return SysError("open", path, EINVAL);
  if (int err = Open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600, fd)) {
    return SysError("open", path, err);
  }
  struct stat st;
  if (int err = Fstat(fd->get(), &st)) return SysError("open", path, err);
  if (!S_ISREG(st.st_mode)) return NotRegularFile("open", path);
  int err = Flock(fd->get(), LOCK_EX | LOCK_NB);
  if (err == EWOULDBLOCK) {
    on_wait();
    err = Flock(fd->get(), LOCK_EX);
  }
  if (err != 0) return SysError("lock", path, err);
  return Status::OK();
}

void AppendField(std::string* answer, std::string_view field) {
  answer->append(std::to_string(field.size())).push_back(':');
  answer->append(field);
}

bool SplitFields(std::string_view answer, const std::vector<size_t>& max,
                 std::vector<std::string>* fields) {
  fields->clear();
  for (size_t limit : max) {
    size_t colon = answer.find(':');
    // At most 20 digits, no sign, no blank: a length as AppendField wrote it.
    if (colon == std::string_view::npos || colon == 0 || colon > 20) break;
    uint64_t len = 0;
    bool digits = true;
    for (char c : answer.substr(0, colon)) {
      if (c < '0' || c > '9' || len > (UINT64_MAX - 9) / 10) digits = false;
      if (digits) len = len * 10 + static_cast<uint64_t>(c - '0');
    }
    answer.remove_prefix(colon + 1);
    if (!digits || len > limit || len > answer.size()) break;
    fields->emplace_back(answer.substr(0, len));
    answer.remove_prefix(len);
  }
  if (fields->size() == max.size() && answer.empty()) return true;
  fields->clear();
  return false;
}

namespace {

// Exit statuses of a child of RunAsUser that could not answer.
constexpr int kChildOutOfMemory = 3;
constexpr int kChildNotTheUser = 4;
constexpr int kChildCannotAnswer = 5;

// The child's side of RunAsUser; never returns.
[[noreturn]] void BeChild(const UserChild& child, int null_fd, int said_fd, int answer_fd,
                          const std::function<void(std::string* answer)>& work) {
  // Out of the installer's session, so no terminal is reachable from here.
  (void)NewSession();
  // Whatever numbers the three have (the installer may have been started
  // with a standard stream closed), they are moved out of the way first.
  int null_hi, said_hi, answer_hi;
  if (DupAtLeast(null_fd, 10, &null_hi) != 0 || DupAtLeast(said_fd, 10, &said_hi) != 0 ||
      DupAtLeast(answer_fd, 10, &answer_hi) != 0 || Dup2(null_hi, 0) != 0 ||
      Dup2(said_hi, 1) != 0 || Dup2(said_hi, 2) != 0 || Dup2(answer_hi, 3) != 0 ||
      ChangeDir("/") != 0 || CloseFrom(4) != 0) {
    ExitNow(kChildNotTheUser);
  }
  if (BecomeForGood(child.uid, child.gid, child.address_space) != 0) ExitNow(kChildNotTheUser);
  std::string record;
  try {
    std::string answer;
    work(&answer);
    std::string said;
    if (Rewind(1) == 0) (void)ReadKeeping(1, &said, kMaxRelayed);
    AppendField(&record, said);
    AppendField(&record, answer);
  } catch (const std::bad_alloc&) {
    ExitNow(kChildOutOfMemory);
  } catch (...) {
    // Nothing may unwind into the installer's own code in this process.
    ExitNow(kChildCannotAnswer);
  }
  if (WriteAll(3, record) != 0) ExitNow(kChildCannotAnswer);
  ExitNow(0);
}

}  // namespace

Status RunAsUser(const UserChild& child, const std::function<void(std::string* answer)>& work,
                 std::string* answer) {
  answer->clear();
  const std::string who = "process as uid " + std::to_string(child.uid) + ": ";
  UniqueFd null, said, answer_read, answer_write;
  if (int err = Open("/dev/null", O_RDONLY, 0, &null)) {
    return Status::Error(who + "fork: " + ErrnoText(err));
  }
  if (int err = MemFd("said", &said)) return Status::Error(who + "fork: " + ErrnoText(err));
  if (int err = Pipe(&answer_read, &answer_write)) {
    return Status::Error(who + "fork: " + ErrnoText(err));
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(child.time_limit_ms);
  pid_t pid;
  if (int err = Fork(&pid)) return Status::Error(who + "fork: " + ErrnoText(err));
  if (pid == 0) BeChild(child, null.get(), said.get(), answer_write.get(), work);
  // Only the child may hold the write end, so that the pipe ends with it.
  answer_write.reset();
  null.reset();
  said.reset();
  // The frame around the answer: two lengths and the relayed text.
  const size_t most = child.max_answer + kMaxRelayed + 64;
  std::string record;
  int read_err = ReadKeeping(answer_read.get(), &record, most + 1, LeftMs(deadline));
  answer_read.reset();
  int status = 0;
  bool killed = false;
  // A child that did not answer in time has no more time to end either.
  Clock::time_point end = read_err == ETIMEDOUT ? Clock::now() : deadline;
  if (Status st = WaitChild(pid, true, end, &status, &killed); !st.ok()) return st;
  if (read_err == ETIMEDOUT || killed) {
    return Status::Error(who + "no answer in " + std::to_string(child.time_limit_ms / 1000) + " s");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOutOfMemory) {
    return Status::Error(who + "out of memory");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildNotTheUser) {
    return Status::Error(who + "cannot become the user");
  }
  if (Status st = WaitStatusError(status); !st.ok()) return Status::Error(who + st.text());
  std::vector<std::string> fields;
  if (read_err != 0 || record.size() > most ||
      !SplitFields(record, {kMaxRelayed, child.max_answer}, &fields)) {
    return Status::Error(who + "malformed answer");
  }
  // What the child's programs said is the user's to forge: none of it may
  // begin a line that could pass for an entry of the log.
  std::string relayed = PrintableLines(fields[0]);
  if (!relayed.empty() && relayed.back() != '\n') relayed.push_back('\n');
  (void)WriteAll(STDERR_FILENO, relayed);
  *answer = std::move(fields[1]);
  return Status::OK();
}

}  // namespace lib
