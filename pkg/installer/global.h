// The installation steps' start-up values, copied once from the settings
// record after it has been read and never changed afterwards: the hardware
// name, the clone script built from it, and the configs home.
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

// Takes the three values from config::GlobalConfig, which must be set.
void Init();

}  // namespace installer

#endif  // PKG_INSTALLER_GLOBAL_H_
