// The hardware-configuration repository: every hardware variant has its own
// repository on the maker's git service, cloned into /home/pi/printer_hw
// while that directory is missing. Once the directory exists it is never
// cloned, pulled or switched again; only its owner and mode, and those of its
// .git directory, are set on every run.
#ifndef PKG_INSTALLER_GIT_H_
#define PKG_INSTALLER_GIT_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/lib/status.h"

namespace installer {

inline constexpr char kHWDir[] = "/home/pi/printer_hw";

// The repository base address, https://HOST:9999/vesk/klipper_printer_hw_,
// with the host fixed when the installer is built.
extern const char hwGitRepoBase[];

// hwGitRepoBase followed directly by GlobalHW.
std::string getHWGitRepo();

// The clone script that clones the repository address repo into dir: the
// fixed six-line template with dir and repo filled in. Every filled text
// has \ " $ and ` escaped with a backslash, so the shell sees it exactly as
// given inside the template's double quotes whatever it holds.
std::string CloneScript(std::string_view dir, std::string_view repo);

// Clones the repository into path when path is missing (logging the script
// as one "cmd:" entry), then gives path and path/.git the owner, group and
// mode. Neither is changed through a symbolic link. On failure the first
// failing step's error is returned and what the clone left stays in place.
lib::Status УстановитьЖелезнуюДиру(const std::string& path, uid_t owner, gid_t group, mode_t mode);

}  // namespace installer

#endif  // PKG_INSTALLER_GIT_H_
