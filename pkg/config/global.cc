// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/global.h"

#include <memory>

#include "pkg/config/config.h"

namespace config {

lib::UserChild GlobalPi;

void Init() {
  // A missing or ill-formed settings file is not reported; the record keeps
  // its start values and the run sequence judges the outcome.
  std::shared_ptr<config> record;
  NewConfig(kGlobalSettingsFile, kProductSettingsFile, &record, &GlobalPi).Ignore();
}

}  // namespace config
