// SPDX-License-Identifier: GPL-3.0-or-later
// How the installer runs the shell, does another user's work in a child of
// its own, and works with files. The shell runner starts /bin/bash on the
// installer's own streams (or, as its options say, relays what the child
// says); a UserChild is a child that becomes another user for good and
// does that user's work on request; the file helpers read a file whole,
// replace one atomically, create, check and change the entries of a
// directory through its descriptor, and take the lock that keeps runs
// apart. Nothing here keeps state beyond a UserChild's own, or logs (except
// BashV's "cmd:" entry). The one step that is tried again is the exclusive
// create of a replace's temporary file, under a new random name, when the
// name is taken (at most nine names); every failure comes back as a Status:
// "op path: text", "exit status N", "signal: killed", "fork/exec /bin/bash:
// text".
//
// Paths with a NUL byte are refused ("open PATH: invalid argument") instead
// of being cut short by the kernel. A replaced file gets its new bytes in a
// temporary ".NAME.tmp-XXXXXXXXXXXX" beside it, which takes the final owner
// and mode, is flushed and renamed over the old name, after which the
// directory is flushed too ("sync DIR: ..." when that fails, after the new
// content is in place). Any earlier failure leaves the old file as it was
// and removes the temporary file; temporary files of this pattern left by a
// killed run, regular and owned by the caller, are removed before a replace.
#ifndef INTERNAL_LIB_LIB_H_
#define INTERNAL_LIB_LIB_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/lib/status.h"
#include "internal/lib/sys.h"

namespace lib {

// What a whole-file read takes at most unless told otherwise.
inline constexpr uint64_t kMaxFileSize = uint64_t{64} << 20;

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
  // standard error with control characters other than line feed escaped
  // (the first kMaxRelayed bytes) and a line break only before an indented
  // line and at the end.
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
// feeds kept and other controls escaped (lib::PrintableLines). The installer's own umask is the
// same again when they return.
Status Bash(const std::string& command, const RunOptions& options);
Status BashV(const std::string& command, const RunOptions& options);

// The environment a child started with options gets, from the inherited
// entries (null-terminated): env_keep, then env_drop, then env_add.
std::vector<std::string> ChildEnvironment(const char* const* inherited, const RunOptions& options);

// What one field of an answer from a user's child may hold.
struct FieldLimit {
  // Its longest length; a longer one makes the answer malformed.
  size_t max = 0;
  // A text to be logged or passed on as an error: a NUL byte in it makes the
  // answer malformed.
  bool text = false;
};

// A child forked from the installer that becomes another user for good and
// then does that user's work for the rest of the run, one request at a time:
// forking it once, early, while the installer holds little, costs a run far
// less than a fresh child for every piece of work.
//
// Before anything else the child takes a session of its own, / as its
// working directory, /dev/null as standard input, no descriptor of the
// installer's but the two its requests and answers go through, and then
// becomes the user for good (BecomeForGood). The installer itself never
// changes its ids, so the user can signal the child but never the installer.
// What the child's own programs write to its standard output and error
// during a request is kept (the first kMaxRelayed bytes) and, once the
// answer has come, copied to the installer's standard error with control
// characters escaped.
//
// Everything the child says is the user's to forge: the answer is checked as
// outside input (its frame, the request it names, its fields' number,
// lengths and bytes), and the caller checks what the fields say. A child
// that the user stops, kills or that ends for any other reason costs the
// installer a bounded wait and one error text, for that request and every
// later one.
class UserChild {
 public:
  // A piece of work the child can be asked for: it gets the request's
  // fields and appends its answer's fields to *answer (AppendField).
  using Work = std::function<void(const std::vector<std::string>& args, std::string* answer)>;

  UserChild() = default;
  UserChild(const UserChild&) = delete;
  UserChild& operator=(const UserChild&) = delete;
  // Ends the child and reaps it (killed first if it is still there).
  ~UserChild();

  // Forks the child as uid and gid with at most address_space bytes of
  // address space (0: no limit); request k asks it for works[k]. A failure
  // here ("fork: text") is the failure of every request.
  void Start(uid_t uid, gid_t gid, uint64_t address_space, std::vector<Work> works);

  // Asks the child for works[work] with args and waits at most
  // time_limit_ms for its answer, which must have exactly limits.size()
  // fields, each within its limit; *fields gets them (empty on failure).
  // The failures are the child's: "process as uid N: " and "fork: text",
  // "signal: killed" (or another signal), "no answer in S s" (it stopped or
  // hung, and was killed), "out of memory" (the work ran out within the
  // limit), "cannot become the user", "malformed answer" (also for an answer
  // before the request). After one, the child is gone and every later
  // request fails with the same text.
  Status Ask(size_t work, const std::vector<std::string>& args,
             const std::vector<FieldLimit>& limits, int time_limit_ms,
             std::vector<std::string>* fields);

  // For a caller whose own check of an answer's fields fails: the child is
  // ended as for any malformed answer, and this request and every later one
  // fail with "process as uid N: malformed answer".
  Status Malformed();

  // No request follows: the child ends by itself, while the installer goes
  // on; it is reaped with the object.
  void End();

 private:
  // Records text as the failure of this and every later request, and kills
  // and reaps the child.
  Status Fail(const std::string& text);
  // "process as uid N: ", which begins every failure's text.
  std::string Who() const;
  // The failure of a child whose answers ended: its end, waited for until
  // deadline.
  Status Ended(std::chrono::steady_clock::time_point deadline, int limit_ms);

  uid_t uid_ = 0;
  pid_t pid_ = -1;
  // The installer's ends: requests go out through a socket (a send to a
  // child that has ended fails instead of raising SIGPIPE), answers come
  // back through a pipe.
  UniqueFd requests_;
  UniqueFd answers_;
  uint64_t asked_ = 0;
  Status failure_;
};

// The fields of a child's answer: each as its decimal length, ':' and its
// bytes.
void AppendField(std::string* answer, std::string_view field);
// Splits answer into exactly max.size() fields, field k at most max[k] bytes
// long; false (with *fields cleared) for anything else.
bool SplitFields(std::string_view answer, const std::vector<size_t>& max,
                 std::vector<std::string>* fields);

// Splits a path into the directory that holds it and its last element: "a"
// gives "." and "a", "/a" gives "/" and "a", "/a/b" "/a" and "b".
void SplitPath(const std::string& path, std::string* dir, std::string* base);

// Names for entries created exclusively, which a killed run may leave
// behind: a prefix and this many random small hex digits.
inline constexpr size_t kRandomDigits = 12;
// *name becomes prefix and kRandomDigits random digits. 0, or the errno of
// the kernel's random source, when the digits come from the clock instead.
int RandomName(std::string_view prefix, std::string* name);
// Whether name is prefix and kRandomDigits small hex digits.
bool IsRandomName(std::string_view name, std::string_view prefix);

// Whether a symbolic link in the last component of a path is followed.
enum class Links { kRefuse, kFollow };

// Opens path for reading as ReadFile does: a symbolic link at path is
// refused unless links is kFollow, and so is an entry that is neither a
// regular file nor a directory ("open PATH: not a regular file"), without
// blocking on it; a directory is left to read(2) to refuse.
Status OpenForReading(const std::string& path, UniqueFd* fd, Links links = Links::kRefuse);

// Reads the whole regular file at path into *out (empty on failure). A
// symbolic link at path is refused unless links is kFollow, and so is an
// entry that is neither a regular file nor a directory, without blocking on
// it. A file longer than max fails with "read PATH: file too large" before
// any memory is taken for it.
Status ReadFile(const std::string& path, std::string* out, Links links = Links::kRefuse,
                uint64_t max = kMaxFileSize);

// Replaces the regular file at path by text. The owner and mode of a file
// already there stay as they were; a new one gets 0644 less the umask. A link at path, or anything
// else that is not a regular file, is refused and left alone.
Status WriteFile(const std::string& path, std::string_view text);

// Whether WriteFile could give a new file at path the owner and group of
// the one there, as only root may give a file away: unless this process is
// root, the owner must be its user and the group its own or one of its
// supplementary groups. A path that cannot be opened passes, for the write
// to report. Fails, naming both and what to do, with "chown PATH: owner
// USER (UID) and group GROUP (GID) cannot be kept by ME (MYUID); make it
// ME's own and of one of ME's groups (chown ME:MYGROUP PATH), then run
// again" (ids alone where the system has no name for them).
Status CheckOwnerKept(const std::string& path);

// Puts the regular file at path, its data and attributes, on stable
// storage. A symbolic link at path is refused, and so is a FIFO, a socket or
// a device ("open PATH: not a regular file"), without blocking on it.
Status FlushFile(const std::string& path);

// Creates path with all missing parents, each new one with mode less the
// umask, following links on the way (for paths in root's own area only). An
// existing directory is success; any other kind of entry there fails with
// "mkdir PATH: not a directory". With out, *out gets the directory open.
Status MkdirAll(const std::string& path, mode_t mode, UniqueFd* out = nullptr);

// Puts content at the entry name of directory dirfd (shown as path in
// errors) with exactly owner, group and mode. An entry that already holds
// exactly content, has owner and group and is writable by no one else keeps
// its inode and is only given the mode, through its own descriptor;
// otherwise it is replaced, so that a descriptor someone else opened for
// writing never reaches the result. A link there ("open
// PATH: too many levels of symbolic links"), a directory, anything else that
// is not a regular file, or a file with more than one link ("open PATH: too
// many links") is refused and left alone.
Status InstallFile(int dirfd, const std::string& name, const std::string& path,
                   std::string_view content, uid_t owner, gid_t group, mode_t mode);

// Opens the entry name of directory dirfd, shown as path in errors, to change
// its owner and mode through *fd. follow says whether a symbolic link there
// is followed or refused ("too many levels of symbolic links"). With
// directory, anything but a directory is refused ("not a directory") without
// being opened, so a FIFO or a device never is; otherwise the entry must be a
// regular file with one link. Failures name "chown" with path, the first
// change that would have been made.
Status OpenEntry(int dirfd, const char* name, const std::string& path, bool follow, bool directory,
                 UniqueFd* fd);

// Sets owner and group, then exactly mode, on the open entry fd; errors name
// "chown" or "chmod" with path.
Status ChangeOwnerAndMode(int fd, const std::string& path, uid_t owner, gid_t group, mode_t mode);

// OpenEntry and ChangeOwnerAndMode.
Status SetOwnerAndMode(int dirfd, const char* name, const std::string& path, uid_t owner,
                       gid_t group, mode_t mode, bool follow, bool directory);

// Takes an exclusive lock on the regular file at path, creating it 0600, and
// keeps it while *fd stays open. When another holder has it, on_wait runs
// once and the call waits for the lock.
Status LockFile(const std::string& path, UniqueFd* fd, const std::function<void()>& on_wait);

}  // namespace lib

#endif  // INTERNAL_LIB_LIB_H_
