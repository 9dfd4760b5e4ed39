// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/edit.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "internal/lib/log.h"
#include "internal/lib/status.h"
#include "internal/pichild/pichild.h"
#include "pkg/config/yaml/config.h"

namespace installer {

namespace {

using Outcome = pichild::OctoprintStep::Outcome;

pichild::OctoprintStep Fail(Outcome outcome, std::string selector, const lib::Status& st) {
  return pichild::OctoprintStep{outcome, std::move(selector), st.text()};
}

}  // namespace

// The step itself, done by a child that is pi: read, load, put, back up,
// render, compare, save.
pichild::OctoprintStep OctoprintWork() {
  std::unique_ptr<yaml::Config> octoprint;
  try {
    if (lib::Status st = yaml::NewConfig(kOctoprintConfig, &octoprint); !st.ok()) {
      return Fail(Outcome::kRead, "", st);
    }
  } catch (const std::bad_alloc&) {
    return Fail(Outcome::kRead, "", lib::Status::Error("out of memory"));
  }
  if (lib::Status st =
          octoprint->SetParam(pichild::kPortSelector, octoprint->tree.Text(kPrinterPort));
      !st.ok()) {
    return Fail(Outcome::kChange, pichild::kPortSelector, st);
  }
  if (lib::Status st = octoprint->SetParamAsArray(pichild::kAdditionalPortsSelector, kPrinterPort);
      !st.ok()) {
    return Fail(Outcome::kChange, pichild::kAdditionalPortsSelector, st);
  }
  try {
    if (lib::Status st = octoprint->Save(); !st.ok()) return Fail(Outcome::kSave, "", st);
  } catch (const std::bad_alloc&) {
    return Fail(Outcome::kSave, "", lib::Status::Error("out of memory"));
  }
  return pichild::OctoprintStep{Outcome::kChanged, "", ""};
}

// The backup's copy has its own minute within the step's time limit.
static_assert(pichild::kOctoprintTimeLimitMs == yaml::kBackupTimeLimitMs + 30'000);

void FixOctoprintPortPath() {
  // The answer is pi's to forge: its decoder takes only the known outcomes
  // and selectors, and every text of it is logged escaped.
  pichild::OctoprintStep step;
  if (lib::Status run = pichild::RunOctoprintStep(&pichild::GlobalPi, &step); !run.ok()) {
    lib::Fatal(lib::Format("Can't save changes into Octoprint config: %v: %v\n",
                           {kOctoprintConfig, run.text()}));
  }
  switch (step.outcome) {
    case Outcome::kChanged:
      lib::Log(lib::Format("Changed port in Octoprint config to: %v\n", {kPrinterPort}));
      return;
    case Outcome::kRead:
      // A YAML error shows the file's lines around the fault below it, each
      // indented; those line breaks are the error's layout and stay.
      lib::Fatal(lib::Format("Can't read Octoprint config: %v: ", {kOctoprintConfig}) +
                 lib::PrintableLines(step.why) + "\n");
    case Outcome::kChange:
      lib::Fatal(
          lib::Format("Can't change in Octoprint config: %v: %v\n", {step.selector, step.why}));
    case Outcome::kSave:
      lib::Fatal(lib::Format("Can't save changes into Octoprint config: %v: %v\n",
                             {kOctoprintConfig, step.why}));
  }
}

}  // namespace installer
