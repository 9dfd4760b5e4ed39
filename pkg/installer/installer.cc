#include "pkg/installer/installer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "internal/lib/lib.h"
#include "internal/lib/log.h"
#include "internal/lib/sys.h"
#include "pkg/installer/git.h"
#include "pkg/installer/global.h"

namespace installer {

namespace {

constexpr char kHome[] = "/home/pi";
constexpr char kPrinterCfg[] = "/home/pi/printer.cfg";
constexpr char kPrinterDir[] = "/home/pi/printer";
constexpr char kPrinterData[] = "/home/pi/printer_data";

constexpr const char* kPaths[] = {kHome, kPrinterCfg, kPrinterDir, kHWDir, kPrinterData};

constexpr uid_t kPi = 1000;
constexpr uid_t kRoot = 0;

// /home/pi itself stands in root's /home, where nobody else can plant a link,
// so it alone is changed the ordinary way, following a link.
bool Follows(const std::string& path) { return path == kHome; }

}  // namespace

lib::Status OpenEntry(int dirfd, const char* name, const std::string& path, bool follow,
                      bool directory, lib::UniqueFd* fd) {
  // O_DIRECTORY is left out: with it, a link to a directory would give
  // "not a directory" instead of naming the link. O_NONBLOCK keeps a FIFO
  // from blocking the open.
  int flags = O_RDONLY | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  if (int err = lib::OpenAt(dirfd, name, flags, 0, fd)) return lib::SysError("chown", path, err);
  if (directory) {
    struct stat st;
    if (int err = lib::Fstat(fd->get(), &st)) return lib::SysError("chown", path, err);
    if (!S_ISDIR(st.st_mode)) return lib::SysError("chown", path, ENOTDIR);
  }
  return lib::Status::OK();
}

lib::Status ChangeOwnerAndMode(int fd, const std::string& path, uid_t owner, gid_t group,
                               mode_t mode) {
  if (int err = lib::Fchown(fd, owner, group)) return lib::SysError("chown", path, err);
  if (int err = lib::Fchmod(fd, mode)) return lib::SysError("chmod", path, err);
  return lib::Status::OK();
}

lib::Status SetOwnerAndMode(int dirfd, const char* name, const std::string& path, uid_t owner,
                            gid_t group, mode_t mode, bool follow, bool directory) {
  lib::UniqueFd fd;
  if (lib::Status st = OpenEntry(dirfd, name, path, follow, directory, &fd); !st.ok()) return st;
  return ChangeOwnerAndMode(fd.get(), path, owner, group, mode);
}

lib::Status Install() {
  lib::Status st = установитьПути();
  if (!st.ok()) lib::Log(lib::Format("Install: err: %v\n", {st.text()}));
  return st;
}

lib::Status установитьПути() {
  for (const char* path : kPaths) {
    if (lib::Status st = УстановитьПуть(path); !st.ok()) return st;
  }
  return lib::Status::OK();
}

lib::Status УстановитьПуть(const std::string& path) {
  if (path == kHome) return УстановитьДиру(path, kPi, kPi, 0755);
  if (path == kPrinterCfg) return УстановитьФайл(path, kRoot, kRoot, 0644);
  if (path == kPrinterDir) return УстановитьДиру(path, kPi, kPi, 0755);
  if (path == kHWDir) return УстановитьЖелезнуюДиру(path, kRoot, kRoot, 0755);
  if (path == kPrinterData) return УстановитьДиру(path, kPi, kPi, 0755);
  return lib::Status::Error("unknown file: " + path);
}

lib::Status УстановитьДиру(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  if (lib::Status st = lib::MkdirAll(path, mode); !st.ok()) return st;
  return SetOwnerAndMode(AT_FDCWD, path.c_str(), path, owner, group, mode, Follows(path), true);
}

lib::Status УстановитьФайл(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  std::string source = GlobalConfigsHome + path;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == 0 ? "/" : path.substr(0, slash);
  if (lib::Status st = lib::MkdirAll(dir, 0755); !st.ok()) return st;
  if (lib::Status st = lib::CopyFile(source, path); !st.ok()) return st;
  return SetOwnerAndMode(AT_FDCWD, path.c_str(), path, owner, group, mode, Follows(path), false);
}

}  // namespace installer
