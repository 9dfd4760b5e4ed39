// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/global.h"

#include <memory>
#include <string>

#include "internal/pichild/pichild.h"
#include "pkg/config/config.h"

namespace config {

void Init() {
  // A missing or ill-formed settings file is not reported; the record keeps
  // its start values and the run sequence judges the outcome.
  std::shared_ptr<config> record;
  NewConfig(kGlobalSettingsFile, kProductSettingsFile, &record,
            [](const std::string& path, pichild::ProductSettings* out) {
              return pichild::ReadProductSettings(&pichild::GlobalPi, path, out);
            })
      .Ignore();
}

}  // namespace config
