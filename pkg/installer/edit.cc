// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/edit.h"

#include <memory>

#include "internal/lib/log.h"
#include "internal/lib/status.h"
#include "internal/lib/sys.h"
#include "pkg/config/global.h"
#include "pkg/config/yaml/config.h"

namespace installer {

void FixOctoprintPortPath() {
  // Held to the end: the read, the backup's cp (started as pi) and the save.
  lib::ActingUser as_pi;
  if (int err = as_pi.Become(config::kPiUid, config::kPiGid)) {
    lib::Fatal(
        lib::Format("Can't read Octoprint config: %v: %v\n",
                    {kOctoprintConfig, lib::SysError("open", kOctoprintConfig, err).text()}));
  }
  std::unique_ptr<yaml::Config> octoprint;
  if (lib::Status st = yaml::NewConfig(kOctoprintConfig, &octoprint); !st.ok()) {
    // A YAML error shows the file's lines around the fault on lines of their
    // own, each indented; those lines are the error's layout and stay.
    lib::Fatal(lib::Format("Can't read Octoprint config: %v: ", {kOctoprintConfig}) +
               lib::PrintableLines(st.text()) + "\n");
  }
  if (lib::Status st = octoprint->SetParam("serial.port", yaml::Value::Text(kPrinterPort));
      !st.ok()) {
    lib::Fatal(
        lib::Format("Can't change in Octoprint config: %v: %v\n", {"serial.port", st.text()}));
  }
  if (lib::Status st = octoprint->SetParamAsArray("serial.additionalPorts", kPrinterPort);
      !st.ok()) {
    lib::Fatal(lib::Format("Can't change in Octoprint config: %v: %v\n",
                           {"serial.additionalPorts", st.text()}));
  }
  if (lib::Status st = octoprint->Save(); !st.ok()) {
    lib::Fatal(lib::Format("Can't save changes into Octoprint config: %v: %v\n",
                           {kOctoprintConfig, st.text()}));
  }
  lib::Log(lib::Format("Changed port in Octoprint config to: %v\n", {kPrinterPort}));
}

}  // namespace installer
