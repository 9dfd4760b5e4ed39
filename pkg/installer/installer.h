// The path table: the five entries of /home/pi that every run brings into a
// fixed state, in a fixed order. Install stops at the first failure, logs it
// once, and leaves what was done before it in place.
//
// /home/pi is opened once (it stands in root's /home) and every entry is
// reached from that descriptor without following a link, checked for its
// kind and changed through its own descriptor, so nothing pi renames or
// swaps meanwhile can turn a change onto another file. printer.cfg's
// template is read with pi's rights, so it can only be what pi may read.
#ifndef PKG_INSTALLER_INSTALLER_H_
#define PKG_INSTALLER_INSTALLER_H_

#include <sys/types.h>

#include <string>

#include "internal/lib/status.h"

namespace installer {

// Runs the path table; on failure logs "Install: err: " and the error's text,
// and returns the error.
lib::Status Install();

// Calls the action of the table row whose path is exactly path, with home
// the open /home/pi, or fails with "unknown file: " and the path.
lib::Status УстановитьПуть(int home, const std::string& path);

// Creates the entry path of home (mode less the umask; home itself already
// exists), then sets the owner, group and exactly mode on it. Another kind
// of entry there fails ("mkdir PATH: not a directory"), a link there too
// ("chown PATH: too many levels of symbolic links").
lib::Status УстановитьДиру(int home, const std::string& path, uid_t owner, gid_t group,
                           mode_t mode);

// Reads GlobalConfigsHome + path with pi's rights and puts it at the entry
// path of home with the owner, group and exactly mode (see lib::InstallFile:
// an unchanged file is not rewritten).
lib::Status УстановитьФайл(int home, const std::string& path, uid_t owner, gid_t group,
                           mode_t mode);

}  // namespace installer

#endif  // PKG_INSTALLER_INSTALLER_H_
