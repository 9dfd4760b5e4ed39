// SPDX-License-Identifier: GPL-3.0-or-later
// The system-call layer: every call the installer's own code makes to the
// kernel goes through these wrappers, and nothing outside sys.cc makes one
// directly (what the C library does inside its own functions, such as
// localtime_r reading the time zone for the log, stays the library's). Each
// one retries on EINTR where the call can be interrupted, opens descriptors
// close-on-exec (a child started by the shell runner inherits none of them;
// Dup2 is the one exception, for a forked child that puts its descriptors
// at fixed numbers: the standard streams, and the request and answer
// descriptors of a pichild::Child at 3 and 4), loops over short reads and
// writes, and returns 0 or the errno value of the failure. They know
// nothing of error texts: callers turn an errno into a Status, with the
// operation and path that belong to it.
#ifndef INTERNAL_LIB_SYS_H_
#define INTERNAL_LIB_SYS_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// Owns one file descriptor and closes it when dropped. Close() reports the
// close result for the places where it matters.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes the descriptor and returns 0 or the errno of close(2).
  int Close();

 private:
  int fd_ = -1;
};

// open(2)/openat(2) with O_CLOEXEC added; on success *out holds the descriptor.
int Open(const char* path, int flags, mode_t mode, UniqueFd* out);
int OpenAt(int dirfd, const char* name, int flags, mode_t mode, UniqueFd* out);

// Appends the rest of fd to *out, up to its end. A regular file longer than
// max bytes, or a stream that goes past max, fails with EFBIG; memory is
// reserved only for what the limit allows.
int ReadAll(int fd, std::string* out, uint64_t max = UINT64_MAX);
// Reads fd to its end, appending its first keep bytes to *out and dropping
// the rest, so that a writer on the other end is never left blocked. With
// timeout_ms (not -1), an end that has not come by then gives ETIMEDOUT.
int ReadKeeping(int fd, std::string* out, size_t keep, int timeout_ms = -1);
// poll(2): waits at most timeout_ms (-1: without limit) for fd to have data
// or its end; *ready says whether it came. fd -1 only waits.
int WaitReadable(int fd, int timeout_ms, bool* ready);
// kill(2).
int Kill(pid_t pid, int sig);
// A descriptor of the child pid that becomes readable once it has ended
// (pidfd_open(2)); ENOSYS on kernels older than 5.3.
int PidFd(pid_t pid, UniqueFd* out);
// pipe2(2) with O_CLOEXEC.
int Pipe(UniqueFd* read_end, UniqueFd* write_end);
// Writes all of data.
int WriteAll(int fd, std::string_view data);
// One read(2) of at most len bytes into buf; *got is 0 at the end.
int ReadSome(int fd, char* buf, size_t len, size_t* got);
// Reads into buf until it holds len bytes or fd is at its end; *got says
// how many it holds.
int ReadFull(int fd, char* buf, size_t len, size_t* got);
// socketpair(2) of a local stream socket with SOCK_CLOEXEC.
int SocketPair(UniqueFd* one, UniqueFd* other);
// Sends all of data on a socket with MSG_NOSIGNAL: a peer that has gone
// gives EPIPE, never SIGPIPE. With timeout_ms (not -1), a peer that has not
// taken all of it by then (one that is stopped, with the socket's buffer
// full) gives ETIMEDOUT; the part already sent stays sent.
int SendAll(int fd, std::string_view data, int timeout_ms = -1);

int Fsync(int fd);
// sync_file_range(2) with SYNC_FILE_RANGE_WRITE over the whole file: starts
// writing its data back without waiting and without flushing anything.
int StartWriteback(int fd);
int Fstat(int fd, struct stat* st);
int Fchown(int fd, uid_t uid, gid_t gid);
int Fchmod(int fd, mode_t mode);
// Clears O_NONBLOCK on fd.
int ClearNonBlocking(int fd);
int RenameAt(int olddir, const char* oldname, int newdir, const char* newname);
// flock(2) on fd; op as there (LOCK_EX, LOCK_NB).
int Flock(int fd, int op);

// The process's umask, read without changing it for longer than the call.
mode_t CurrentUmask();

// What a program started by Spawn gets instead of the caller's own.
struct SpawnSetup {
  // Working directory: an open directory (dir_fd, not -1) or a path
  // (dir_path, not null); neither keeps the caller's.
  int dir_fd = -1;
  const char* dir_path = nullptr;
  // Descriptors put at 0, and at both 1 and 2; -1 keeps the caller's.
  int stdin_fd = -1;
  int output_fd = -1;
  // Every descriptor from 3 up is closed, close-on-exec or not.
  bool close_others = false;
  // A session of its own (setsid).
  bool new_session = false;
  // The umask it starts with; unset keeps the caller's. posix_spawn has
  // none of its own, so the caller's is set for the moment of the spawn: for
  // a process of one thread only.
  std::optional<mode_t> umask;
};
// posix_spawn(3) of path with argv and envp (both null-terminated) as setup
// says; *pid is the child's. A failed exec is its result as well, so that
// "cannot start" and "started and failed" stay apart.
int Spawn(const char* path, char* const argv[], char* const envp[], const SpawnSetup& setup,
          pid_t* pid);
// waitpid(2) for pid, EINTR retried; with no_hang, *ended is false while the
// child runs, otherwise it is true and *status holds its wait status.
int WaitPid(pid_t pid, bool no_hang, int* status, bool* ended);
// fork(2); *pid is 0 in the child.
int Fork(pid_t* pid);
// _exit(2): ends the process at once, without running exit handlers or
// flushing C streams.
[[noreturn]] void ExitNow(int code);

// For a forked child setting itself up before its work.
// setsid(2).
int NewSession();
// fcntl(2) F_DUPFD_CLOEXEC: *out is a copy of fd numbered lowest or above.
int DupAtLeast(int fd, int lowest, int* out);
// dup2(2): fd also at to, without close-on-exec.
int Dup2(int fd, int to);
// Closes every descriptor from lowest up: close_range(2), or one by one up
// to the descriptor limit where the kernel (or an emulator) lacks it.
int CloseFrom(int lowest);
// chdir(2).
int ChangeDir(const char* path);
// memfd_create(2) with MFD_CLOEXEC: an anonymous file, name shown in /proc.
int MemFd(const char* name, UniqueFd* out);
// lseek(2) to the start of fd.
int Rewind(int fd);
// ftruncate(2) of fd to nothing, and Rewind.
int Empty(int fd);
// madvise(2) with MADV_HUGEPAGE over the 2 MiB pages that lie wholly in
// [addr, addr + len): memory that is about to be written through then takes
// one page fault for each such page instead of one per small page. A hint
// only: a kernel without transparent huge pages refuses it (EINVAL), and the
// memory stays as it was.
int AdviseHugePages(void* addr, size_t len);
uid_t EffectiveUid();

// Whether the build has the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// Makes the calling process the user uid, gid for good, and takes from it
// what would let it reach beyond that user: the supplementary groups become
// groups (none when empty: those of GroupsOf, for the user's own), the
// real, effective and saved ids all become uid and gid (checked afterwards),
// no exec can gain privilege again (PR_SET_NO_NEW_PRIVS), no core file is
// written and nobody may trace it (not dumpable), and, unless address_space
// is 0, its address space is limited to that many bytes (or to a lower limit
// already set; not in builds with the address sanitizer, whose shadow memory
// alone exceeds any such limit). Only for a child forked to do another
// user's work: there is no way back. 0, or the errno of the step refused.
int BecomeForGood(uid_t uid, gid_t gid, const std::vector<gid_t>& groups, uint64_t address_space);

// The groups that the system lists for the user uid, as a login of that user
// gets them: gid and the groups of the group database that name the user's
// account (its name from the password database). Just gid when uid has no
// account. 0, or the errno of a failed look-up.
int GroupsOf(uid_t uid, gid_t gid, std::vector<gid_t>* groups);

// The names of the user uid and of the group gid in the system's databases;
// ENOENT when there is none.
int UserName(uid_t uid, std::string* name);
int GroupName(gid_t gid, std::string* name);

// The effective group id, and the supplementary groups, of this process.
gid_t EffectiveGid();
int Groups(std::vector<gid_t>* groups);

// The calls below act on an entry named relative to a directory descriptor
// (AT_FDCWD for the working directory), so that a caller which opened the
// directory once never has the path resolved again.

// fstatat(2); flags as there (AT_SYMLINK_NOFOLLOW to see a link itself).
int FstatAt(int dirfd, const char* name, struct stat* st, int flags);
// mkdirat(2): the new directory gets mode less the umask.
int MkdirAt(int dirfd, const char* name, mode_t mode);
// unlinkat(2); AT_REMOVEDIR in flags removes an empty directory.
int UnlinkAt(int dirfd, const char* name, int flags);
// renameat2(2) with RENAME_NOREPLACE: fails with EEXIST instead of replacing
// an entry that is already at the new name.
int RenameNoReplace(int olddirfd, const char* oldname, int newdirfd, const char* newname);

// Appends the names in the directory open at fd, other than "." and "..",
// to *names, reading from the descriptor's current offset to the end.
int ReadDirNames(int fd, std::vector<std::string>* names);

// Fills buf with len random bytes from the kernel.
int Random(void* buf, size_t len);

// The home directory of the user uid in the password database; ENOENT when
// the database has no such user.
int HomeOf(uid_t uid, std::string* home);

}  // namespace lib

#endif  // INTERNAL_LIB_SYS_H_
