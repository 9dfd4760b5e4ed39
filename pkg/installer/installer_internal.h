// SPDX-License-Identifier: GPL-3.0-or-later
// The path table's dispatch, for its tests: they reach it with a descriptor
// of their own instead of /home/pi.
#ifndef PKG_INSTALLER_INSTALLER_INTERNAL_H_
#define PKG_INSTALLER_INSTALLER_INTERNAL_H_

#include <string>

#include "internal/lib/status.h"

namespace installer {

// Calls the action of the table row whose path is exactly path, with home
// the open /home/pi, or fails with "unknown file: " and the path.
lib::Status УстановитьПуть(int home, const std::string& path);

}  // namespace installer

#endif  // PKG_INSTALLER_INSTALLER_INTERNAL_H_
