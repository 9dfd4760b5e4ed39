// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/edit.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "internal/lib/lib.h"
#include "internal/lib/log.h"
#include "internal/lib/status.h"
#include "pkg/config/global.h"
#include "pkg/config/yaml/config.h"

namespace installer {

namespace {

// How the step ended, as the child tells it: the outcome's name and its
// details.
struct Outcome {
  std::string name;  // "changed", or the failed stage: "read", "change", "save"
  std::string what;  // the selector that could not be put, for "change"
  std::string why;   // the error's text
};

Outcome Fail(const char* stage, std::string what, const lib::Status& st) {
  return Outcome{stage, std::move(what), st.text()};
}

// The step itself, done by a child that is pi: read, load, put, back up,
// render, compare, save.
Outcome Edit() {
  std::unique_ptr<yaml::Config> octoprint;
  try {
    if (lib::Status st = yaml::NewConfig(kOctoprintConfig, &octoprint); !st.ok()) {
      return Fail("read", "", st);
    }
  } catch (const std::bad_alloc&) {
    return Fail("read", "", lib::Status::Error("out of memory"));
  }
  if (lib::Status st = octoprint->SetParam("serial.port", octoprint->tree.Text(kPrinterPort));
      !st.ok()) {
    return Fail("change", "serial.port", st);
  }
  if (lib::Status st = octoprint->SetParamAsArray("serial.additionalPorts", kPrinterPort);
      !st.ok()) {
    return Fail("change", "serial.additionalPorts", st);
  }
  try {
    if (lib::Status st = octoprint->Save(); !st.ok()) return Fail("save", "", st);
  } catch (const std::bad_alloc&) {
    return Fail("save", "", lib::Status::Error("out of memory"));
  }
  return Outcome{"changed", "", ""};
}

}  // namespace

void OctoprintWork(const std::vector<std::string>&, std::string* answer) {
  Outcome o = Edit();
  lib::AppendField(answer, o.name);
  lib::AppendField(answer, o.what);
  lib::AppendField(answer, o.why);
}

void FixOctoprintPortPath() {
  // The backup's copy has its own minute; loading, rendering and saving a
  // settings file of the largest size takes a few seconds on a board. The
  // answer is pi's to forge: only the known outcomes are taken, and every
  // text of it is logged escaped.
  std::vector<std::string> f;
  lib::Status run = config::GlobalPi.Ask(config::kOctoprintWork, {}, {{16}, {64}, {64 << 10}},
                                         yaml::kBackupTimeLimitMs + 30'000, &f);
  if (!run.ok()) {
    lib::Fatal(lib::Format("Can't save changes into Octoprint config: %v: %v\n",
                           {kOctoprintConfig, run.text()}));
  }
  const std::string& name = f[0];
  if (name == "changed") {
    lib::Log(lib::Format("Changed port in Octoprint config to: %v\n", {kPrinterPort}));
    return;
  }
  if (name == "read") {
    // A YAML error shows the file's lines around the fault below it, each
    // indented; those line breaks are the error's layout and stay.
    lib::Fatal(lib::Format("Can't read Octoprint config: %v: ", {kOctoprintConfig}) +
               lib::PrintableLines(f[2]) + "\n");
  }
  if (name == "change" && (f[1] == "serial.port" || f[1] == "serial.additionalPorts")) {
    lib::Fatal(lib::Format("Can't change in Octoprint config: %v: %v\n", {f[1], f[2]}));
  }
  if (name == "save") {
    lib::Fatal(lib::Format("Can't save changes into Octoprint config: %v: %v\n",
                           {kOctoprintConfig, f[2]}));
  }
  lib::Fatal(lib::Format("Can't save changes into Octoprint config: %v: %v\n",
                         {kOctoprintConfig, config::GlobalPi.Malformed().text()}));
}

}  // namespace installer
