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
  // Rounded up: a wait of the milliseconds left must not end before the
  // deadline, or a time limit would be cut short by up to a millisecond.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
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
  // Its user could take it over: a line break stays only before an
  // indented line and at the end, so that none of its lines passes for an
  // entry of the log.
  (void)WriteAll(STDERR_FILENO, PrintableLines(said));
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

namespace {

// "NAME (ID)", or the id alone where the database has no name for it.
std::string Named(int err, const std::string& name, unsigned id) {
  std::string n = std::to_string(id);
  return err == 0 ? name + " (" + n + ")" : n;
}

}  // namespace

Status CheckOwnerKept(const std::string& path) {
  uid_t me = EffectiveUid();
  if (me == 0) return Status::OK();
  UniqueFd fd;
  // What cannot be opened is the write's to report.
  if (!OpenForReading(path, &fd, Links::kRefuse).ok()) return Status::OK();
  struct stat file;
  if (int err = Fstat(fd.get(), &file)) return SysError("stat", path, err);
  gid_t mine = EffectiveGid();
  std::vector<gid_t> groups;
  if (int err = Groups(&groups)) return SysError("getgroups", path, err);
  bool group_ok =
      file.st_gid == mine || std::find(groups.begin(), groups.end(), file.st_gid) != groups.end();
  if (file.st_uid == me && group_ok) return Status::OK();
  std::string owner, group, my_name, my_group;
  int owner_err = UserName(file.st_uid, &owner);
  int group_err = GroupName(file.st_gid, &group);
  int me_err = UserName(me, &my_name);
  int my_group_err = GroupName(mine, &my_group);
  std::string who = me_err == 0 ? my_name : "uid " + std::to_string(me);
  std::string chown_to = (me_err == 0 ? my_name : std::to_string(me)) + ":" +
                         (my_group_err == 0 ? my_group : std::to_string(mine));
  return Status::Error("chown " + path + ": owner " + Named(owner_err, owner, file.st_uid) +
                       " and group " + Named(group_err, group, file.st_gid) +
                       " cannot be kept by " + Named(me_err, my_name, me) + "; make it " + who +
                       "'s own and of one of " + who + "'s groups (chown " + chown_to + " " + path +
                       "), then run again");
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

namespace {

// The longest length AppendField writes: 20 digits.
constexpr size_t kLengthDigits = 20;

// A decimal as AppendField writes a field's length: 1 to 20 digits, no
// sign, no blank.
bool ParseDecimal(std::string_view digits, uint64_t* len) {
  if (digits.empty() || digits.size() > kLengthDigits) return false;
  *len = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || *len > (UINT64_MAX - 9) / 10) return false;
    *len = *len * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

// Takes the next field, at most limit bytes long, off the front of *rest.
bool NextField(std::string_view* rest, size_t limit, std::string* field) {
  size_t colon = rest->find(':');
  uint64_t len = 0;
  if (colon == std::string_view::npos || !ParseDecimal(rest->substr(0, colon), &len)) return false;
  rest->remove_prefix(colon + 1);
  if (len > limit || len > rest->size()) return false;
  field->assign(rest->substr(0, len));
  rest->remove_prefix(len);
  return true;
}

}  // namespace

bool SplitFields(std::string_view answer, const std::vector<size_t>& max,
                 std::vector<std::string>* fields) {
  fields->clear();
  for (size_t limit : max) {
    std::string field;
    if (!NextField(&answer, limit, &field)) break;
    fields->push_back(std::move(field));
  }
  if (fields->size() == max.size() && answer.empty()) return true;
  fields->clear();
  return false;
}

namespace {

// Exit statuses of a user's child that could not answer.
constexpr int kChildOutOfMemory = 3;
constexpr int kChildNotTheUser = 4;
constexpr int kChildCannotAnswer = 5;

// The longest request the child takes: a few fields that name files.
constexpr size_t kMaxRequest = 1 << 20;

// The end of a frame's input before the whole frame, and a frame that is
// none (a bad length, one past most, bytes after it).
constexpr int kFrameEnded = EPIPE;
constexpr int kFrameMalformed = EPROTO;

// Reads one frame (its length as AppendField writes it, then as many bytes)
// from fd into *body: until deadline when limited (ETIMEDOUT), and of at
// most most bytes. kFrameEnded when fd ends first, kFrameMalformed for a
// frame that is none or is followed by more in the same read.
int ReadFrame(int fd, size_t most, bool limited, Clock::time_point deadline, std::string* body) {
  body->clear();
  std::string in;
  size_t head = 0;  // the length and its colon, once read
  size_t want = 0;  // the whole frame's bytes
  char buf[65536];
  for (;;) {
    if (limited) {
      bool ready = false;
      if (int err = WaitReadable(fd, LeftMs(deadline), &ready)) return err;
      if (!ready) return ETIMEDOUT;
    }
    size_t got = 0;
    if (int err = ReadSome(fd, buf, sizeof buf, &got)) return err;
    if (got == 0) return kFrameEnded;
    in.append(buf, got);
    if (head == 0) {
      size_t colon = in.find(':');
      if (colon == std::string::npos) {
        if (in.size() > kLengthDigits) return kFrameMalformed;
        continue;
      }
      uint64_t len = 0;
      if (!ParseDecimal(std::string_view(in).substr(0, colon), &len) || len > most) {
        return kFrameMalformed;
      }
      head = colon + 1;
      want = head + static_cast<size_t>(len);
      in.reserve(want);
    }
    if (in.size() > want) return kFrameMalformed;
    if (in.size() == want) {
      body->assign(in, head);
      return 0;
    }
  }
}

// The child's side: sets itself up, becomes the user and answers requests
// until the installer closes their socket; never returns.
[[noreturn]] void Serve(uid_t uid, gid_t gid, const std::vector<gid_t>& groups,
                        uint64_t address_space, int null_fd, int said_fd, int requests_fd,
                        int answers_fd, const std::vector<UserChild::Work>& works) {
  // Out of the installer's session, so no terminal is reachable from here.
  (void)NewSession();
  // Whatever numbers the four have (the installer may have been started
  // with a standard stream closed), they are moved out of the way first.
  int null_hi, said_hi, requests_hi, answers_hi;
  if (DupAtLeast(null_fd, 10, &null_hi) != 0 || DupAtLeast(said_fd, 10, &said_hi) != 0 ||
      DupAtLeast(requests_fd, 10, &requests_hi) != 0 ||
      DupAtLeast(answers_fd, 10, &answers_hi) != 0 || Dup2(null_hi, 0) != 0 ||
      Dup2(said_hi, 1) != 0 || Dup2(said_hi, 2) != 0 || Dup2(requests_hi, 3) != 0 ||
      Dup2(answers_hi, 4) != 0 || ChangeDir("/") != 0 || CloseFrom(5) != 0) {
    ExitNow(kChildNotTheUser);
  }
  if (BecomeForGood(uid, gid, groups, address_space) != 0) ExitNow(kChildNotTheUser);
  for (;;) {
    std::string frame;
    int err = ReadFrame(3, kMaxRequest, false, {}, &frame);
    // The installer is done with it.
    if (err == kFrameEnded) ExitNow(0);
    if (err != 0) ExitNow(kChildCannotAnswer);
    std::string record;
    try {
      // The request: its number, the work's, and the work's fields.
      std::string_view rest = frame;
      std::string number, work;
      std::vector<std::string> args;
      if (!NextField(&rest, kLengthDigits, &number) || !NextField(&rest, kLengthDigits, &work)) {
        ExitNow(kChildCannotAnswer);
      }
      while (!rest.empty()) {
        if (!NextField(&rest, kMaxRequest, &args.emplace_back())) ExitNow(kChildCannotAnswer);
      }
      uint64_t k = 0;
      if (!ParseDecimal(work, &k) || k >= works.size()) ExitNow(kChildCannotAnswer);
      std::string answer;
      works[static_cast<size_t>(k)](args, &answer);
      std::string said;
      if (Rewind(1) == 0) (void)ReadKeeping(1, &said, kMaxRelayed);
      (void)Empty(1);
      AppendField(&record, number);
      AppendField(&record, said);
      record.append(answer);
    } catch (const std::bad_alloc&) {
      ExitNow(kChildOutOfMemory);
    } catch (...) {
      // Nothing may unwind into the installer's own code in this process.
      ExitNow(kChildCannotAnswer);
    }
    std::string out;
    AppendField(&out, record);
    if (WriteAll(4, out) != 0) ExitNow(kChildCannotAnswer);
  }
}

}  // namespace

UserChild::~UserChild() {
  End();
  if (pid_ < 0) return;
  int status = 0;
  bool ended = false;
  if (WaitPid(pid_, true, &status, &ended) == 0 && !ended) {
    // Its work is done: whatever keeps it now is the user's doing.
    (void)WaitChild(pid_, true, Clock::now(), &status, nullptr);
  }
}

void UserChild::Start(uid_t uid, gid_t gid, uint64_t address_space, std::vector<Work> works) {
  uid_ = uid;
  UniqueFd null, said, requests, answers;
  int err = Open("/dev/null", O_RDONLY, 0, &null);
  if (err == 0) err = MemFd("said", &said);
  if (err == 0) err = SocketPair(&requests_, &requests);
  if (err == 0) err = Pipe(&answers_, &answers);
  // The user's own groups, as a login of the user's gets them, looked up
  // here, in root's process, in root's own databases; never root's groups.
  // Without them the child has its group alone.
  std::vector<gid_t> groups;
  if (GroupsOf(uid, gid, &groups) != 0) groups.assign(1, gid);
  pid_t pid = -1;
  if (err == 0) err = Fork(&pid);
  if (err != 0) {
    requests_.reset();
    answers_.reset();
    failure_ = Status::Error(Who() + "fork: " + ErrnoText(err));
    return;
  }
  if (pid == 0) {
    Serve(uid, gid, groups, address_space, null.get(), said.get(), requests.get(), answers.get(),
          works);
  }
  // The child's ends close here: only the child may hold them, so that its
  // end ends its answers.
  pid_ = pid;
}

Status UserChild::Ask(size_t work, const std::vector<std::string>& args,
                      const std::vector<FieldLimit>& limits, int time_limit_ms,
                      std::vector<std::string>* fields) {
  fields->clear();
  if (!failure_.ok()) return failure_;
  if (pid_ < 0) return Status::Error(Who() + "not started");
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(time_limit_ms);
  // Anything the child says before it is asked is no answer; an end there
  // is the child's.
  bool ready = false;
  if (WaitReadable(answers_.get(), 0, &ready) == 0 && ready) {
    char byte;
    size_t got = 0;
    if (ReadSome(answers_.get(), &byte, 1, &got) == 0 && got == 0) {
      return Ended(deadline, time_limit_ms);
    }
    return Fail("malformed answer");
  }
  const std::string number = std::to_string(++asked_);
  std::string request, frame;
  AppendField(&request, number);
  AppendField(&request, std::to_string(work));
  for (const std::string& arg : args) AppendField(&request, arg);
  AppendField(&frame, request);
  // A socket whose child has ended refuses the request.
  if (SendAll(requests_.get(), frame) != 0) return Ended(deadline, time_limit_ms);
  // The frame around the fields: the number, the relayed text, the lengths.
  std::vector<size_t> max = {kLengthDigits, kMaxRelayed};
  size_t most = 3 * (kLengthDigits + 1) + kMaxRelayed;
  for (const FieldLimit& limit : limits) {
    max.push_back(limit.max);
    most += limit.max + kLengthDigits + 1;
  }
  std::string record;
  int err = ReadFrame(answers_.get(), most, true, deadline, &record);
  if (err == ETIMEDOUT) return Fail("no answer in " + std::to_string(time_limit_ms / 1000) + " s");
  if (err == kFrameEnded) return Ended(deadline, time_limit_ms);
  std::vector<std::string> f;
  if (err != 0 || !SplitFields(record, max, &f) || f[0] != number) return Fail("malformed answer");
  for (size_t k = 0; k < limits.size(); ++k) {
    if (limits[k].text && f[k + 2].find('\0') != std::string::npos) {
      return Fail("malformed answer");
    }
  }
  // What the child's programs said is the user's to forge: none of it may
  // begin a line that could pass for an entry of the log.
  std::string relayed = PrintableLines(f[1]);
  if (!relayed.empty() && relayed.back() != '\n') relayed.push_back('\n');
  (void)WriteAll(STDERR_FILENO, relayed);
  fields->assign(std::make_move_iterator(f.begin() + 2), std::make_move_iterator(f.end()));
  return Status::OK();
}

Status UserChild::Malformed() { return Fail("malformed answer"); }

std::string UserChild::Who() const { return "process as uid " + std::to_string(uid_) + ": "; }

void UserChild::End() {
  requests_.reset();
  answers_.reset();
}

Status UserChild::Fail(const std::string& text) {
  failure_ = Status::Error(Who() + text);
  End();
  if (pid_ >= 0) {
    int status = 0;
    (void)WaitChild(pid_, true, Clock::now(), &status, nullptr);
    pid_ = -1;
  }
  return failure_;
}

Status UserChild::Ended(Clock::time_point deadline, int limit_ms) {
  End();
  int status = 0;
  bool killed = false;
  Status st = WaitChild(pid_, true, deadline, &status, &killed);
  pid_ = -1;
  if (!st.ok()) return Fail(st.text());
  if (killed) return Fail("no answer in " + std::to_string(limit_ms / 1000) + " s");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildOutOfMemory) return Fail("out of memory");
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildNotTheUser) {
    return Fail("cannot become the user");
  }
  if (Status end = WaitStatusError(status); !end.ok()) return Fail(end.text());
  // It ended well, but without the answer.
  return Fail("malformed answer");
}

}  // namespace lib
