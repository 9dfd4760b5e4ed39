// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/git.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

#include "git_host.h"
#include "internal/lib/file.h"
#include "internal/lib/log.h"
#include "internal/lib/quote.h"
#include "internal/lib/run.h"
#include "internal/lib/sys.h"
#include "internal/lib/tree.h"
#include "pkg/installer/git_internal.h"
#include "pkg/installer/mkdir.h"

namespace installer {

const char hwGitRepoBase[] = "https://" INSTALLER_GIT_HOST ":9999/vesk/klipper_printer_hw_";

namespace {

// Six lines read by the shell as one command line; the placeholders are the
// checkout, the repository address, and the checkout twice more, each filled
// with its text quoted (lib::ShellQuote).
constexpr char kCloneTemplate[] =
    "set -xe; \\\n"
    "\t[ -e %v ] || { \\\n"
    "\t\tgit clone %v %v \\\n"
    "\t\t&& (cd %v && git config pull.rebase false) \\\n"
    "\t} \\\n"
    "\t";

// Staging directories are named this prefix and random digits
// (lib::RandomName).
constexpr char kStagingPrefix[] = ".printer_hw.clone-";

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// A directory that only root can enter: the staging directory as it is made
// and as a killed run leaves it.
bool RootOnlyDir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

// The directories the clone works in: the parent opened once, the directory
// the caller's.
struct Place {
  std::string parent;  // where the staging directories live: /home
  std::string dir;     // the directory that receives the checkout: /home/pi
  std::string base;    // the checkout's name there: printer_hw
  lib::UniqueFd parent_fd;
  int dir_fd = -1;  // the caller's descriptor of dir
};

// Opens the parent of dir_fd's directory, which path names. The parent must
// be root's and writable by nobody else, so that no one but root can rename
// what is made in it, and on the same file system as the directory, so that
// the finished checkout can be renamed across.
lib::Status OpenPlace(int dir_fd, const std::string& path, Place* p) {
  lib::SplitPath(path, &p->dir, &p->base);
  std::string name;
  lib::SplitPath(p->dir, &p->parent, &name);
  p->dir_fd = dir_fd;
  if (int err = lib::Open(p->parent.c_str(), O_RDONLY | O_DIRECTORY, 0, &p->parent_fd)) {
    return lib::SysError("open", p->parent, err);
  }
  struct stat parent_st, dir_st;
  if (int err = lib::Fstat(p->parent_fd.get(), &parent_st)) {
    return lib::SysError("open", p->parent, err);
  }
  if (int err = lib::Fstat(p->dir_fd, &dir_st)) return lib::SysError("open", p->dir, err);
  if (parent_st.st_uid != 0 || (parent_st.st_mode & 022) != 0) {
    return lib::Status::Error("clone " + path + ": " + p->parent +
                              " is writable by others than root");
  }
  if (parent_st.st_dev != dir_st.st_dev) {
    return lib::Status::Error("clone " + path + ": " + p->dir + " is not on the file system of " +
                              p->parent);
  }
  return lib::Status::OK();
}

// Removes the staging directory name (open at fd) with all it holds, through
// descriptors.
lib::Status RemoveStaging(const Place& p, const std::string& name, int fd) {
  const std::string path = Join(p.parent, name);
  if (lib::Status s = lib::RemoveContents(fd, path); !s.ok()) return s;
  return lib::RemoveDirAt(p.parent_fd.get(), name, fd, path);
}

// Removes what killed runs left: staging directories by their name, and
// only while they are root-only directories as the installer makes them.
lib::Status RemoveStaleStaging(const Place& p) {
  lib::UniqueFd list;
  if (int err = lib::OpenAt(p.parent_fd.get(), ".", O_RDONLY | O_DIRECTORY, 0, &list)) {
    return lib::SysError("open", p.parent, err);
  }
  std::vector<std::string> names;
  if (int err = lib::ReadDirNames(list.get(), &names)) return lib::SysError("read", p.parent, err);
  for (const std::string& name : names) {
    if (!lib::IsRandomName(name, kStagingPrefix)) continue;
    lib::UniqueFd fd;
    if (lib::OpenAt(p.parent_fd.get(), name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0, &fd) != 0) {
      continue;
    }
    struct stat st;
    if (int err = lib::Fstat(fd.get(), &st))
      return lib::SysError("open", Join(p.parent, name), err);
    if (!RootOnlyDir(st)) continue;
    if (lib::Status s = RemoveStaging(p, name, fd.get()); !s.ok()) return s;
  }
  return lib::Status::OK();
}

// Makes a new, empty staging directory, root's and 0700 whatever the umask.
lib::Status MakeStaging(const Place& p, std::string* name, lib::UniqueFd* fd) {
  if (int err = lib::CreateExclusive(
          kStagingPrefix, lib::NameDigits::kRandom,
          [&](const char* staging) { return lib::MkdirAt(p.parent_fd.get(), staging, 0700); },
          name)) {
    return lib::SysError("mkdir", name->empty() ? p.parent : Join(p.parent, *name), err);
  }
  const std::string path = Join(p.parent, *name);
  if (int err = lib::OpenAt(p.parent_fd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW,
                            0, fd)) {
    return lib::SysError("mkdir", path, err);
  }
  if (int err = lib::Fchown(fd->get(), 0, 0)) return lib::SysError("chown", path, err);
  if (int err = lib::Fchmod(fd->get(), 0700)) return lib::SysError("chmod", path, err);
  return lib::Status::OK();
}

// Moves the finished checkout from the staging directory to its place,
// never over an entry that is there already: one that appeared meanwhile is
// kept, as a checkout that was there before the run would be.
lib::Status MoveIntoPlace(const Place& p, int staging_fd, const std::string& staging,
                          const std::string& path) {
  struct stat st;
  int err = lib::FstatAt(staging_fd, kCheckoutName, &st, AT_SYMLINK_NOFOLLOW);
  // The script's own test found the checkout in place and cloned nothing.
  if (err == ENOENT) return lib::Status::OK();
  if (err == 0) {
    // git leaves the checkout unflushed, and once it has its name no run
    // clones again: all of it must be on disk before the rename.
    const std::string checkout = Join(staging, kCheckoutName);
    lib::UniqueFd fd;
    if (int oerr =
            lib::OpenAt(staging_fd, kCheckoutName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, &fd)) {
      return lib::SysError("sync", checkout, oerr);
    }
    if (lib::Status s = lib::FlushTree(fd.get(), checkout); !s.ok()) return s;
    err = lib::RenameNoReplace(staging_fd, kCheckoutName, p.dir_fd, p.base.c_str());
  }
  if (err == EEXIST) return lib::Status::OK();
  if (err != 0) return lib::SysError("rename", path, err);
  // The rename is what makes the checkout count as done; it must survive a
  // power loss as a whole.
  if (int serr = lib::Fsync(p.dir_fd)) return lib::SysError("sync", p.dir, serr);
  return lib::Status::OK();
}

// A checkout that someone else made (git init, say) is never taken over:
// once it were owner's, owner's git would trust its settings and hooks, which
// its maker wrote. Only its removal makes way for a clone of the installer's.
lib::Status CheckOwner(int fd, const std::string& shown, const std::string& hw_dir, uid_t owner) {
  struct stat st;
  if (int err = lib::Fstat(fd, &st)) return lib::SysError("chown", shown, err);
  if (st.st_uid == owner) return lib::Status::OK();
  return lib::Status::Error("chown " + shown + ": belongs to another user (uid " +
                            std::to_string(st.st_uid) + "); remove " + hw_dir +
                            " for a fresh clone");
}

lib::Status Clone(int dir_fd, const std::string& path, const std::string& script) {
  std::string root_home;
  if (int err = lib::HomeOf(0, &root_home)) return lib::SysError("getpwuid", "0", err);
  Place p;
  if (lib::Status s = OpenPlace(dir_fd, path, &p); !s.ok()) return s;
  if (lib::Status s = RemoveStaleStaging(p); !s.ok()) return s;
  std::string name;
  lib::UniqueFd staging;
  // A directory made but not set up stays; the next run removes it if it is
  // root-only.
  lib::Status st = MakeStaging(p, &name, &staging);
  if (!st.ok()) return st;
  st = lib::BashV(script, CloneRunOptions(staging.get(), root_home));
  if (st.ok()) st = MoveIntoPlace(p, staging.get(), Join(p.parent, name), path);
  lib::Status removed = RemoveStaging(p, name, staging.get());
  return st.ok() ? removed : st;
}

}  // namespace

std::string getHWGitRepo(std::string_view hw) { return hwGitRepoBase + std::string(hw); }

std::string CloneScript(std::string_view checkout, std::string_view repo) {
  const std::string to = lib::ShellQuote(checkout);
  const std::string url = lib::ShellQuote(repo);
  return lib::Fill(kCloneTemplate, {to, url, to, to});
}

lib::RunOptions CloneRunOptions(int dir_fd, const std::string& root_home) {
  lib::RunOptions o;
  o.dir_fd = dir_fd;
  // Files 0644 and directories 0755 whatever umask the installer got.
  o.umask = 022;
  // Whatever the installer inherited could point git at another user's
  // settings, templates or directories (sudo -E passes pi's HOME).
  o.env_drop = {"GIT_", "XDG_CONFIG_HOME=", "HOME="};
  // Settings given here come after every configuration file, so they hold
  // whatever root's or the system's files say; the rest of those files
  // (proxies, certificates) still applies. http is refused by name as well,
  // since a file's protocol.http.allow would outrank protocol.allow.
  const char* const settings[][2] = {
      {"core.hooksPath", "/dev/null"},
      {"http.followRedirects", "false"},
      {"protocol.allow", "never"},
      {"protocol.https.allow", "always"},
      {"protocol.http.allow", "never"},
      // The installer flushes the whole checkout once it is complete; git's
      // own flushes of some of its files would only come on top.
      {"core.fsync", "none"},
  };
  o.env_add = {"HOME=" + root_home, "GIT_CONFIG_COUNT=" + std::to_string(std::size(settings))};
  for (size_t i = 0; i < std::size(settings); ++i) {
    o.env_add.push_back("GIT_CONFIG_KEY_" + std::to_string(i) + "=" + settings[i][0]);
    o.env_add.push_back("GIT_CONFIG_VALUE_" + std::to_string(i) + "=" + settings[i][1]);
  }
  // A transfer slower than 1000 bytes a second for a whole minute has
  // stalled; git then gives up instead of waiting for ever.
  o.env_add.push_back("GIT_HTTP_LOW_SPEED_LIMIT=1000");
  o.env_add.push_back("GIT_HTTP_LOW_SPEED_TIME=60");
  return o;
}

lib::Status УстановитьЖелезнуюДиру(int home, const std::string& path, uid_t owner, gid_t group,
                                   mode_t mode, const std::string& hardware,
                                   const std::string& script) {
  std::string dir, name;
  lib::SplitPath(path, &dir, &name);
  struct stat st;
  // Anything there counts as present, a link too, which is never followed:
  // it is refused below, as a link at any entry of the table is, and the
  // clone's own test never meets one.
  if (lib::FstatAt(home, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (hardware.empty()) return lib::Status::Error("Hardware is not set ('hw' in /etc/config)");
    if (lib::Status s = Clone(home, path, script); !s.ok()) return s;
  }
  if (lib::Status s = MakeDirEntry(home, name, path, mode); !s.ok()) return s;

  // The directory is opened once, without following a link, and .git is
  // reached from that descriptor, so neither change can be redirected.
  lib::UniqueFd hw;
  if (lib::Status s = lib::OpenEntry(home, name.c_str(), path, lib::EntryFlags::kDirectory, &hw);
      !s.ok())
    return s;
  if (lib::Status s = CheckOwner(hw.get(), path, path, owner); !s.ok()) return s;
  if (lib::Status s = lib::ChangeOwnerAndMode(hw.get(), path, owner, group, mode); !s.ok())
    return s;
  const std::string git_path = path + "/.git";
  lib::UniqueFd git;
  if (lib::Status s = lib::OpenEntry(hw.get(), ".git", git_path, lib::EntryFlags::kDirectory, &git);
      !s.ok()) {
    return s;
  }
  if (lib::Status s = CheckOwner(git.get(), git_path, path, owner); !s.ok()) return s;
  return lib::ChangeOwnerAndMode(git.get(), git_path, owner, group, mode);
}

}  // namespace installer
