// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/global.h"

#include <memory>
#include <string>

#include "internal/pichild/pichild.h"
#include "pkg/config/config.h"

namespace config {

lib::Status Init() {
  // A missing or ill-formed settings file is not reported; the record keeps
  // its start values and the run sequence judges the outcome. A child that
  // failed is another matter: it is pi's doing, not the file's.
  std::shared_ptr<config> record;
  NewConfig(kGlobalSettingsFile, kProductSettingsFile, &record,
            [](const std::string& path, pichild::ProductSettings* out) {
              return pichild::ReadProductSettings(&pichild::GlobalPi, path, out);
            })
      .Ignore();
  return pichild::GlobalPi.failure();
}

}  // namespace config
