// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/global.h"

#include "pkg/config/config.h"
#include "pkg/installer/git.h"
#include "pkg/installer/git_internal.h"

namespace installer {

// Fills the globals that Install's steps read, so Init must run before Install.
std::string GlobalHW;
std::string hwCloneScript;
std::string GlobalConfigsHome;

void Init() {
  GlobalHW = config::GlobalConfig->HW;
  // Built from GlobalHW as just set; assigning GlobalHW later would not change this script.
  hwCloneScript = CloneScript(kCheckoutName, getHWGitRepo(GlobalHW));
  GlobalConfigsHome = config::GlobalConfig->ConfigsHome;
}

}  // namespace installer
