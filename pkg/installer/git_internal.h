// SPDX-License-Identifier: GPL-3.0-or-later
// The parts of the hardware directory's unit that its start-up step and its
// tests need: the repository address, the clone script, the checkout's name
// inside the staging directory, and the settings git runs with.
#ifndef PKG_INSTALLER_GIT_INTERNAL_H_
#define PKG_INSTALLER_GIT_INTERNAL_H_

#include <string>
#include <string_view>

#include "internal/lib/run.h"

namespace installer {

// The repository base address, https://HOST:9999/vesk/klipper_printer_hw_,
// with the host fixed when the installer is built.
extern const char hwGitRepoBase[];

// hwGitRepoBase followed directly by the hardware name hw.
std::string getHWGitRepo(std::string_view hw);

// The name the checkout has inside the staging directory, where the clone
// script runs.
inline constexpr char kCheckoutName[] = "printer_hw";

// The clone script: the fixed six-line template, testing checkout and
// cloning repo into it, then setting pull.rebase in it. checkout is a name
// in the directory the script runs in, root's staging directory: the script
// names no path under /home/pi, where pi could put a link between the
// installer's own look at printer_hw and the shell's (one into a file system
// of his that never answers would hold the shell, and the run, for good).
// Every filled text
// is quoted by lib::ShellQuote (double quotes; \ " $ and ` escaped with a
// backslash, each control character written as "$'\xHH'" outside them), so
// the shell sees it exactly as given whatever it holds, and the script's
// only line breaks are the template's.
std::string CloneScript(std::string_view checkout, std::string_view repo);

// How the clone script runs: in the directory open at dir_fd, under umask
// 022, with HOME set to root_home and every inherited GIT_ variable,
// XDG_CONFIG_HOME and HOME dropped, and git's own settings for hooks,
// redirects, protocols and stalled transfers given through its environment.
lib::RunOptions CloneRunOptions(int dir_fd, const std::string& root_home);

}  // namespace installer

#endif  // PKG_INSTALLER_GIT_INTERNAL_H_
