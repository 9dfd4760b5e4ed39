// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up values of the installation steps, taken once from the settings
// record (config::GlobalConfig, which must be set) and fixed afterwards: the
// hardware name, the clone script made from it, and the configs home.
#ifndef PKG_INSTALLER_GLOBAL_H_
#define PKG_INSTALLER_GLOBAL_H_

#include <string>

namespace installer {

// The hardware name ("hw" of /etc/config); empty when none is configured.
extern std::string GlobalHW;
// The script that clones the hardware repository into /home/pi/printer_hw.
extern std::string hwCloneScript;
// The root of the tree that mirrors the target file system.
extern std::string GlobalConfigsHome;

void Init();

}  // namespace installer

#endif  // PKG_INSTALLER_GLOBAL_H_
