// SPDX-License-Identifier: GPL-3.0-or-later
// The two readings behind config::ReadFromFiles, for the tests of the
// settings unit; nothing else calls them.
#ifndef PKG_CONFIG_CONFIG_INTERNAL_H_
#define PKG_CONFIG_CONFIG_INTERNAL_H_

#include "internal/lib/status.h"
#include "pkg/config/config.h"

namespace config {

// Takes HW from key "hw" of the system settings file (also when empty). When
// the file cannot be loaded the record is unchanged and the load's error is
// returned.
lib::Status readFromGlobalFile(config& c);

// Takes LogLevel from "log_level" (0 when absent or not an integer; the low
// 32 bits of a 64-bit reading), then BackendPort and ConfigsHome from
// "backend_port" and "configs_home" when not empty. When the file cannot be
// loaded the record is unchanged and the load's error is returned.
lib::Status readFromSecondaryFile(config& c);

}  // namespace config

#endif  // PKG_CONFIG_CONFIG_INTERNAL_H_
