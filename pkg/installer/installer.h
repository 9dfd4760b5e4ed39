// The path table: the five paths under /home/pi that every run brings into a
// fixed state, in a fixed order, and the action for each. Install walks the
// table, stops at the first failure and logs it once.
//
// The installer runs as root while /home/pi belongs to pi, so every owner and
// mode change below /home/pi acts on the entry itself, through a descriptor
// opened without following a symbolic link in its last component: a link
// planted there is refused ("chown PATH: too many levels of symbolic links")
// and nothing is changed through it.
#ifndef PKG_INSTALLER_INSTALLER_H_
#define PKG_INSTALLER_INSTALLER_H_

#include <sys/types.h>

#include <string>

#include "internal/lib/status.h"
#include "internal/lib/sys.h"

namespace installer {

// Runs the path table; on failure logs "Install: err: " and the error's text,
// and returns the error. What was done before the failure stays done.
lib::Status Install();

lib::Status установитьПути();

// Calls the action of the table row whose path is exactly path, or fails
// with "unknown file: " and the path.
lib::Status УстановитьПуть(const std::string& path);

// Creates path with its missing parents (mode less the umask), then sets the
// owner, group and exactly mode on path alone.
lib::Status УстановитьДиру(const std::string& path, uid_t owner, gid_t group, mode_t mode);

// Copies GlobalConfigsHome + path onto path (creating path's directory, 0755
// less the umask), then sets the owner, group and exactly mode.
lib::Status УстановитьФайл(const std::string& path, uid_t owner, gid_t group, mode_t mode);

// Opens the entry name inside the directory dirfd (AT_FDCWD for a path),
// shown as path in errors, to change its owner and mode through *fd. follow
// says whether a symbolic link there is followed or refused ("too many levels
// of symbolic links"); directory requires a directory. Failures name "chown"
// with path, the first change that would have been made.
lib::Status OpenEntry(int dirfd, const char* name, const std::string& path, bool follow,
                      bool directory, lib::UniqueFd* fd);

// Sets owner and group, then exactly mode, on the open entry fd; errors name
// "chown" or "chmod" with path.
lib::Status ChangeOwnerAndMode(int fd, const std::string& path, uid_t owner, gid_t group,
                               mode_t mode);

// OpenEntry and ChangeOwnerAndMode.
lib::Status SetOwnerAndMode(int dirfd, const char* name, const std::string& path, uid_t owner,
                            gid_t group, mode_t mode, bool follow, bool directory);

}  // namespace installer

#endif  // PKG_INSTALLER_INSTALLER_H_
