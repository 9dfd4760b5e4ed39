// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "internal/lib/log.h"

namespace lib {

bool HasNul(const std::string& path) { return path.find('\0') != std::string::npos; }

Status CheckPath(std::string_view op, const std::string& path) {
  if (HasNul(path)) return SysError(op, path, EINVAL);
  if (path.size() >= PATH_MAX) return SysError(op, path, ENAMETOOLONG);
  return Status::OK();
}

Status NotRegularFile(std::string_view op, const std::string& path) {
  return Status::Error(std::string(op) + " " + path + ": not a regular file");
}

namespace {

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
  if (int err = CreateExclusive(
          TempPrefix(base), NameDigits::kRandomOrClock,
          [&](const char* name) {
            return OpenAt(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, &fd);
          },
          &tmp)) {
    return SysError("open", path, err);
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

// The kind of entry at name (a link followed only with kFollowLinks), as the refusal that a
// file helper gives for it (op path: text), or OK for a regular file. *exists
// is false for a missing entry (also OK).
Status CheckFileEntry(int dirfd, const std::string& name, const std::string& path,
                      std::string_view op, EntryFlags flags, struct stat* st, bool* exists) {
  *exists = false;
  int err = FstatAt(dirfd, name.c_str(), st,
                    Has(flags, EntryFlags::kFollowLinks) ? 0 : AT_SYMLINK_NOFOLLOW);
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

}  // namespace

Status OpenForReading(const std::string& path, UniqueFd* fd, EntryFlags flags) {
  if (HasNul(path)) return SysError("open", path, EINVAL);
  int nofollow = Has(flags, EntryFlags::kFollowLinks) ? 0 : O_NOFOLLOW;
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

int CreateExclusive(std::string_view prefix, NameDigits digits,
                    const std::function<int(const char* name)>& create, std::string* name) {
  for (int tries = 1;; ++tries) {
    if (int err = RandomName(prefix, name); err != 0 && digits == NameDigits::kRandom) {
      name->clear();
      return err;
    }
    int err = create(name->c_str());
    if (err != EEXIST || tries == kCreateTries) return err;
  }
}

Status ReadFile(const std::string& path, std::string* out, EntryFlags flags, uint64_t max) {
  out->clear();
  UniqueFd fd;
  if (Status st = OpenForReading(path, &fd, flags); !st.ok()) return st;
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
  if (Status st = CheckFileEntry(dirfd.get(), base, path, "open", EntryFlags::kNone, &old, &exists);
      !st.ok()) {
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
  if (!OpenForReading(path, &fd).ok()) return Status::OK();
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
  if (Status st = OpenForReading(path, &fd, EntryFlags::kNone); !st.ok()) return st;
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
  if (Status s = CheckFileEntry(dirfd, name, path, "open", EntryFlags::kNone, &st, &exists);
      !s.ok())
    return s;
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

Status OpenEntry(int dirfd, const char* name, const std::string& path, EntryFlags flags,
                 UniqueFd* fd) {
  if (HasNul(path)) return SysError("chown", path, EINVAL);
  const bool follow = Has(flags, EntryFlags::kFollowLinks);
  if (Has(flags, EntryFlags::kDirectory)) {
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
  if (Status s = CheckFileEntry(dirfd, name, path, "chown", flags, &st, &exists); !s.ok()) {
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
                       gid_t group, mode_t mode, EntryFlags flags) {
  UniqueFd fd;
  if (Status st = OpenEntry(dirfd, name, path, flags, &fd); !st.ok()) return st;
  return ChangeOwnerAndMode(fd.get(), path, owner, group, mode);
}

}  // namespace lib
