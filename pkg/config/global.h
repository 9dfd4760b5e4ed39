// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of the settings: Init fills config::GlobalConfig from
// /etc/config and from /home/pi/karvelon.cfg, the latter read and parsed by
// pi's child of the run (pichild::GlobalPi), because pi owns and writes it.
// A file that is missing or ill-formed is not reported; whatever the files
// gave, GlobalConfig is set afterwards. Called once, as soon as the
// installer holds its lock and has started pi's child, before every other
// step.
#ifndef PKG_CONFIG_GLOBAL_H_
#define PKG_CONFIG_GLOBAL_H_

#include "internal/lib/status.h"

namespace config {

inline constexpr char kGlobalSettingsFile[] = "/etc/config";
inline constexpr char kProductSettingsFile[] = "/home/pi/karvelon.cfg";

// Fails only when pi's child failed (it could not be started, was killed,
// or did not answer in time): then no later request can be answered, and
// the error ("process as uid 1000: ...") names the child's failure.
lib::Status Init();

}  // namespace config

#endif  // PKG_CONFIG_GLOBAL_H_
