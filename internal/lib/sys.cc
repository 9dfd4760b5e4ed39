// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/sys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace lib {

// Wraps Linux and C library calls so that callers mostly get 0 or an errno value back, and the
// data through out parameters. Calls that give plain 0 on success go through Retry; those that
// yield a descriptor or a count loop on their own or are made once. A UniqueFd out parameter is
// touched only after success, so a failure leaves the caller's old descriptor open. ReadKeeping
// waits through WaitReadable, ReadFull repeats ReadSome, and the account look-ups share LookUp.
// reset closes the old descriptor before it stores the new one, so it must not be given the number
// it already holds.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    // The descriptor is gone after close(2) whatever it returns, so EINTR is
    // not retried here.
    ::close(fd_);
  }
  fd_ = fd;
}

// Ownership is given up before close(2), so the destructor cannot close the same number again, by
// then perhaps another file's. An empty UniqueFd gives EBADF; EINTR counts as success because the
// descriptor is gone by then.
int UniqueFd::Close() {
  int fd = release();
  if (fd < 0) return EBADF;
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

namespace {

// f must return 0 on success and set errno otherwise: any other value is taken as a failure, so a
// call that returns a count or a descriptor cannot be passed in directly.
template <typename F>
int Retry(F f) {
  for (;;) {
    if (f() == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

int Open(const char* path, int flags, mode_t mode, UniqueFd* out) {
  return OpenAt(AT_FDCWD, path, flags, mode, out);
}

int OpenAt(int dirfd, const char* name, int flags, mode_t mode, UniqueFd* out) {
  for (;;) {
    int fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      out->reset(fd);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int ReadAll(int fd, std::string* out, uint64_t max) {
  struct stat st;
  // Fstat serves only to refuse early and to reserve. Pipes, and files that report size 0 such as
  // those in /proc, skip this step and are held to max by the running total below.
  if (int err = Fstat(fd, &st)) return err;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // The size is checked before anything is reserved, so a huge sparse file
    // costs nothing.
    if (static_cast<uint64_t>(st.st_size) > max) return EFBIG;
    out->reserve(out->size() + static_cast<size_t>(st.st_size) + 1);
  }
  // Counts just the bytes read here, not what *out held before. When the limit is passed midway,
  // the chunks appended so far stay in *out.
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      total += static_cast<uint64_t>(n);
      // The file may grow while it is read.
      if (total > max) return EFBIG;
      out->append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// keep bounds the whole length of *out, earlier content included. With keep 10, 4 bytes already
// there and a read of 8, room is 6: six bytes are appended and two dropped. Reading goes on with
// room 0 until the end comes.
int ReadKeeping(int fd, std::string* out, size_t keep, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  for (;;) {
    if (timeout_ms >= 0) {
      // Rounded up, so that the wait never ends before the deadline.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      bool ready = false;
      // Once the time is used up, ready stays false and no further read is made, even if data is
      // waiting; a timeout_ms of 0 therefore gives ETIMEDOUT at once. Without this check a writer
      // that keeps sending could hold the loop past the deadline.
      if (left.count() > 0) {
        if (int err = WaitReadable(fd, static_cast<int>(left.count()), &ready)) return err;
      }
      if (!ready) return ETIMEDOUT;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      size_t room = keep > out->size() ? keep - out->size() : 0;
      out->append(buf, std::min(room, static_cast<size_t>(n)));
    } else if (n == 0) {
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
}

// Running out of time is not an error: the result is 0 with *ready false. A hang-up or an error on
// fd also makes poll return 1, so the read that follows is what reports it.
int WaitReadable(int fd, int timeout_ms, bool* ready) {
  struct pollfd p = {fd, POLLIN, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n >= 0) {
      *ready = n > 0;
      return 0;
    }
    // A wait cut short starts over; the callers count time themselves.
    if (errno != EINTR) return errno;
  }
}

int Kill(pid_t pid, int sig) {
  return Retry([&] { return ::kill(pid, sig); });
}

int PidFd(pid_t pid, UniqueFd* out) {
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return errno;
  out->reset(static_cast<int>(fd));
  return 0;
}

// Both numbers go into a local array first, so neither end is replaced unless the pipe exists.
int Pipe(UniqueFd* read_end, UniqueFd* write_end) {
  int fds[2];
  if (int err = Retry([&] { return ::pipe2(fds, O_CLOEXEC); })) return err;
  read_end->reset(fds[0]);
  write_end->reset(fds[1]);
  return 0;
}

// A short write drops the written part from the view: of 10 bytes with 4 taken, the next call gets
// the last 6. On failure the caller is not told how much went out.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

int ReadSome(int fd, char* buf, size_t len, size_t* got) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// An early end is not an error: the result is 0 and *got is below len, which the caller must
// check. After a failure *got still counts the bytes that arrived before it.
int ReadFull(int fd, char* buf, size_t len, size_t* got) {
  *got = 0;
  while (*got < len) {
    size_t n = 0;
    if (int err = ReadSome(fd, buf + *got, len - *got, &n)) return err;
    if (n == 0) break;
    *got += n;
  }
  return 0;
}

int SocketPair(UniqueFd* one, UniqueFd* other) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return errno;
  one->reset(fds[0]);
  other->reset(fds[1]);
  return 0;
}

int SendAll(int fd, std::string_view data, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // Without a limit the send blocks as usual; with one it never does, and
  // the wait for room is a poll that ends at the deadline.
  const int flags = MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0);
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), flags);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
    // Rounded up, so that the wait never ends before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // The deadline is looked at only after a send found no room, so a peer that keeps taking data
    // is not cut off. With timeout_ms 0 this means sending what fits now and then giving up.
    if (left.count() <= 0) return ETIMEDOUT;
    struct pollfd p = {fd, POLLOUT, 0};
    // The outcome of the wait is not examined: room, time run out and EINTR all lead back to send,
    // and the check above ends the loop if there is still no room.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return errno;
  }
  return 0;
}

int Fsync(int fd) {
  return Retry([&] { return ::fsync(fd); });
}
int StartWriteback(int fd) {
  // An offset and a length of 0 stand for everything from the start to the end of the file.
  return Retry([&] { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
}
int Fstat(int fd, struct stat* st) {
  return Retry([&] { return ::fstat(fd, st); });
}
int Fchown(int fd, uid_t uid, gid_t gid) {
  return Retry([&] { return ::fchown(fd, uid, gid); });
}
int Fchmod(int fd, mode_t mode) {
  return Retry([&] { return ::fchmod(fd, mode); });
}
int ClearNonBlocking(int fd) {
  int flags = 0;
  // F_GETFL returns the flags themselves, which are rarely 0, so the lambda turns them into the 0
  // or -1 that Retry expects. The other flags are written back unchanged; they belong to the open
  // file, so duplicates of fd see the change too.
  if (int err = Retry([&] {
        flags = ::fcntl(fd, F_GETFL);
        return flags < 0 ? -1 : 0;
      })) {
    return err;
  }
  return Retry([&] { return ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK); });
}
int RenameAt(int olddir, const char* oldname, int newdir, const char* newname) {
  return Retry([&] { return ::renameat(olddir, oldname, newdir, newname); });
}

int Flock(int fd, int op) {
  return Retry([&] { return ::flock(fd, op); });
}

// umask(2) can only be read by setting it, so the mask is 0 for a moment before it is put back. It
// is shared by the whole process: no other thread may create files meanwhile.
mode_t CurrentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

namespace {

// The spawn's actions and attributes from setup; the posix_spawn calls
// return their error instead of setting errno.
int SetUpSpawn(const SpawnSetup& setup, posix_spawn_file_actions_t* actions,
               posix_spawnattr_t* attr) {
  int err = 0;
  // dir_fd wins when both directories are given.
  if (setup.dir_fd >= 0) {
    err = posix_spawn_file_actions_addfchdir_np(actions, setup.dir_fd);
  } else if (setup.dir_path != nullptr) {
    err = posix_spawn_file_actions_addchdir_np(actions, setup.dir_path);
  }
  if (err == 0 && setup.stdin_fd >= 0)
    err = posix_spawn_file_actions_adddup2(actions, setup.stdin_fd, 0);
  if (err == 0 && setup.output_fd >= 0) {
    err = posix_spawn_file_actions_adddup2(actions, setup.output_fd, 1);
    if (err == 0) err = posix_spawn_file_actions_adddup2(actions, setup.output_fd, 2);
  }
  // The actions run in the order they were added, so this one must come after the copies: an
  // output_fd of 7 is first put at 1 and 2 and then closed as 7. Placed earlier, it would close
  // the source before it was copied.
  if (err == 0 && setup.close_others) err = posix_spawn_file_actions_addclosefrom_np(actions, 3);
  if (err == 0 && setup.new_session) err = posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSID);
  return err;
}

}  // namespace

int Spawn(const char* path, char* const argv[], char* const envp[], const SpawnSetup& setup,
          pid_t* pid) {
  posix_spawn_file_actions_t actions;
  if (int err = posix_spawn_file_actions_init(&actions)) return err;
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&actions);
    return err;
  }
  int err = SetUpSpawn(setup, &actions, &attr);
  if (err == 0) {
    // The child inherits the mask in force at the spawn. It is put back whether or not the spawn
    // worked, so a failure does not leave the caller with the child's mask.
    mode_t saved = setup.umask ? ::umask(*setup.umask) : 0;
    err = posix_spawn(pid, path, &actions, &attr, argv, envp);
    if (setup.umask) ::umask(saved);
  }
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return err;
}

// pid must be one child's own number. With WNOHANG a running child gives 0, which differs from pid
// and so leaves *ended false; a wildcard such as -1 would never equal the number returned.
int WaitPid(pid_t pid, bool no_hang, int* status, bool* ended) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, no_hang ? WNOHANG : 0);
    if (r >= 0) {
      *ended = r == pid;
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int Fork(pid_t* pid) {
  *pid = ::fork();
  return *pid < 0 ? errno : 0;
}

void ExitNow(int code) { ::_exit(code); }

int NewSession() { return ::setsid() < 0 ? errno : 0; }

int DupAtLeast(int fd, int lowest, int* out) {
  *out = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
  return *out < 0 ? errno : 0;
}

int Dup2(int fd, int to) {
  for (;;) {
    if (::dup2(fd, to) >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The fallback ignores what close returns, since most numbers in the range are not open. The cap
// of 1048576 keeps an unlimited descriptor limit from making the loop practically endless.
int CloseFrom(int lowest) {
  if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return 0;
  // Kernels before 5.9, and emulators that lack the call: one by one.
  struct rlimit files;
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return errno;
  for (rlim_t fd = static_cast<rlim_t>(lowest); fd < files.rlim_cur && fd < (1 << 20); ++fd) {
    ::close(static_cast<int>(fd));
  }
  return 0;
}

int ChangeDir(const char* path) {
  return Retry([&] { return ::chdir(path); });
}

int MemFd(const char* name, UniqueFd* out) {
  int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) return errno;
  out->reset(fd);
  return 0;
}

int Rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) < 0 ? errno : 0; }

// ftruncate leaves the offset where it was; without Rewind the next write would land there and
// leave a gap of zeros in front.
int Empty(int fd) {
  if (int err = Retry([&] { return ::ftruncate(fd, 0); })) return err;
  return Rewind(fd);
}

// Rounds the start up and the end down to 2 MiB. From 0x300000 with length 0x600000, first is
// 0x400000 and end 0x800000, so two pages are advised. With length 0x200000 both come to 0x400000
// and nothing is done, which counts as success.
int AdviseHugePages(void* addr, size_t len) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  uintptr_t start = reinterpret_cast<uintptr_t>(addr);
  uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (start + len) & ~(kHuge - 1);
  if (len > UINTPTR_MAX - start || end <= first) return 0;  // no whole page inside
  return ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE) != 0 ? errno : 0;
}

int FstatAt(int dirfd, const char* name, struct stat* st, int flags) {
  return Retry([&] { return ::fstatat(dirfd, name, st, flags); });
}
int MkdirAt(int dirfd, const char* name, mode_t mode) {
  return Retry([&] { return ::mkdirat(dirfd, name, mode); });
}
int UnlinkAt(int dirfd, const char* name, int flags) {
  return Retry([&] { return ::unlinkat(dirfd, name, flags); });
}
int RenameNoReplace(int olddirfd, const char* oldname, int newdirfd, const char* newname) {
  return Retry([&] { return ::renameat2(olddirfd, oldname, newdirfd, newname, RENAME_NOREPLACE); });
}

int ReadDirNames(int fd, std::vector<std::string>* names) {
  // getdents64 fills whole records; the buffer only has to hold the longest
  // one (a 255-byte name with its header).
  alignas(struct dirent64) char buf[32768];
  for (;;) {
    ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      std::string_view name = e->d_name;
      // emplace_back makes a string of its own from the view, which is needed because the next
      // getdents64 call overwrites buf.
      if (name != "." && name != "..") names->emplace_back(name);
      at += e->d_reclen;
    }
  }
}

int Random(void* buf, size_t len) {
  auto* at = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // The kernel may give fewer bytes than asked, so the loop moves on by what came. Flags of 0
    // make the call wait until the random pool is ready, early in boot.
    ssize_t n = ::getrandom(at, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    at += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

namespace {

// One entry of the password or group database through its reentrant call
// (getpwuid_r, getgrgid_r), with a buffer grown as the entry needs, up to
// 1 MiB. 0 with *found set, ENOENT for no entry, or the call's errno.
template <typename Entry, typename Id, typename Call>
int LookUp(Call call, Id id, std::vector<char>* buf, Entry* entry) {
  // The caller owns the buffer because the strings in *entry point into it: it must outlive their
  // use.
  buf->resize(4096);
  for (;;) {
    Entry* found = nullptr;
    int err = call(id, entry, buf->data(), buf->size(), &found);
    // Doubling goes from 4096 up to 1 MiB in eight steps; an entry that does not fit even then
    // gives ERANGE.
    if (err == ERANGE && buf->size() < (1u << 20)) {
      buf->resize(buf->size() * 2);
      continue;
    }
    if (err == EINTR) continue;
    if (err != 0) return err;
    // These calls report a missing entry as success with a null result, so it is turned into
    // ENOENT here.
    return found == nullptr ? ENOENT : 0;
  }
}

}  // namespace

// The directory is copied into *home before buf, which holds the original, goes out of scope.
int HomeOf(uid_t uid, std::string* home) {
  std::vector<char> buf;
  struct passwd pw;
  if (int err = LookUp(::getpwuid_r, uid, &buf, &pw)) return err;
  *home = pw.pw_dir;
  return 0;
}

uid_t EffectiveUid() { return ::geteuid(); }

gid_t EffectiveGid() { return ::getegid(); }

int UserName(uid_t uid, std::string* name) {
  std::vector<char> buf;
  struct passwd pw;
  if (int err = LookUp(::getpwuid_r, uid, &buf, &pw)) return err;
  *name = pw.pw_name;
  return 0;
}

int GroupName(gid_t gid, std::string* name) {
  std::vector<char> buf;
  struct group gr;
  if (int err = LookUp(::getgrgid_r, gid, &buf, &gr)) return err;
  *name = gr.gr_name;
  return 0;
}

int Groups(std::vector<gid_t>* groups) {
  for (;;) {
    // A size of 0 asks only for the number of groups. The second call may return fewer than that,
    // hence the resize to got.
    int n = ::getgroups(0, nullptr);
    if (n < 0) return errno;
    groups->resize(static_cast<size_t>(n));
    int got = ::getgroups(n, groups->data());
    if (got >= 0) {
      groups->resize(static_cast<size_t>(got));
      return 0;
    }
    if (errno != EINVAL) return errno;  // EINVAL: more groups since the count
  }
}

int GroupsOf(uid_t uid, gid_t gid, std::vector<gid_t>* groups) {
  // Set before the look-up, so that a uid without an account returns with gid as its one group.
  groups->assign(1, gid);
  std::vector<char> buf;
  struct passwd pw;
  int err = LookUp(::getpwuid_r, uid, &buf, &pw);
  if (err == ENOENT) return 0;
  if (err != 0) return err;
  int n = 16;
  for (;;) {
    groups->resize(static_cast<size_t>(n));
    int want = n;
    // When the array is too small, the call fails and puts the needed size in want. For a user in
    // 40 groups, the first pass with 16 fails with want 40 and the second succeeds.
    if (::getgrouplist(pw.pw_name, gid, groups->data(), &want) >= 0) {
      groups->resize(static_cast<size_t>(want));
      return 0;
    }
    // want is now the number needed; bounded, as the kernel takes no more.
    if (want <= n || want > 65536) return EINVAL;
    n = want;
  }
}

// The steps take effect one by one and are not undone, so after an error the process may be partly
// changed and must not go on with its work.
int BecomeForGood(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, uint64_t address_space) {
  // Groups first, while the privilege to change them lasts; then the group
  // ids, then the user ids, all three slots each, so nothing of root's is
  // left to go back to.
  if (::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0) return errno;
  if (::setresgid(gid, gid, gid) != 0) return errno;
  if (::setresuid(uid, uid, uid) != 0) return errno;
  uid_t r, e, s;
  gid_t rg, eg, sg;
  if (::getresuid(&r, &e, &s) != 0 || ::getresgid(&rg, &eg, &sg) != 0) return errno;
  // The ids are read back instead of relying on the calls' results alone; a mismatch gives EPERM.
  if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) return EPERM;
  if (::getgroups(0, nullptr) != static_cast<int>(groups.size())) return EPERM;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  // No core file: the memory still holds what the installer had read before
  // the fork.
  struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return errno;
  // The kernel resets this flag when the effective ids change, so it is cleared after them.
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return errno;
  // The sanitizer's shadow memory alone is terabytes of address space.
  if (address_space != 0 && !kAddressSanitizer) {
    struct rlimit as;
    if (::getrlimit(RLIMIT_AS, &as) != 0) return errno;
    // A limit the caller of the installer set lower stays.
    if (as.rlim_max == RLIM_INFINITY || as.rlim_max > address_space) as.rlim_max = address_space;
    // The soft limit is raised or lowered to the hard one. With address_space at 4 GiB, an
    // unlimited hard limit becomes 4 GiB and one of 2 GiB stays.
    as.rlim_cur = as.rlim_max;
    if (::setrlimit(RLIMIT_AS, &as) != 0) return errno;
  }
  return 0;
}

}  // namespace lib
