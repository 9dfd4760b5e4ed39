// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of the settings: Init fills config::GlobalConfig from
// /etc/config and from /home/pi/karvelon.cfg, the latter read with pi's
// rights because pi owns and writes it. Nothing is reported; whatever the
// files gave, GlobalConfig is set afterwards. Called once, first thing.
#ifndef PKG_CONFIG_GLOBAL_H_
#define PKG_CONFIG_GLOBAL_H_

#include <sys/types.h>

namespace config {

inline constexpr char kGlobalSettingsFile[] = "/etc/config";
inline constexpr char kProductSettingsFile[] = "/home/pi/karvelon.cfg";
// pi, the working user, whose home holds the product settings file and
// whose rights the installer takes for pi's files.
inline constexpr uid_t kPiUid = 1000;
inline constexpr gid_t kPiGid = 1000;

void Init();

}  // namespace config

#endif  // PKG_CONFIG_GLOBAL_H_
