// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/pichild/pichild.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <iterator>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/lib/file.h"
#include "internal/lib/frame.h"
#include "internal/pichild/pichild_internal.h"

namespace pichild {

Child GlobalPi;

namespace {

// The answers' fields, in the order their encoders write them.
constexpr FieldLimit kProductSettingsLimits[] = {
    {kMaxErrorText, true},  // error
    {11},                   // log_level, as decimal
    {kMaxSettingsValue},    // backend_port
    {kMaxSettingsValue},    // configs_home
};
constexpr FieldLimit kTemplateLimits[] = {
    {kMaxErrorText, true},  // error
    {lib::kMaxFileSize},    // content
};
constexpr FieldLimit kOctoprintLimits[] = {
    {16},                   // outcome
    {64},                   // selector
    {kMaxErrorText, true},  // why
};

// A work the child was not given: the request ends the child.
template <typename F>
F Given(F work) {
  if (work == nullptr) throw std::logic_error("no such work");
  return work;
}

// The child's side of each request: the request's fields in, the work's
// answer encoded out.
void ServeProductSettings(const Works& works, const std::vector<std::string>& args,
                          std::string* answer) {
  Encode(Given(works.product_settings)(args.at(0)), answer);
}
void ServeTemplate(const Works& works, const std::vector<std::string>& args, std::string* answer) {
  Encode(Given(works.template_file)(args.at(0)), answer);
}
void ServeOctoprint(const Works& works, const std::vector<std::string>&, std::string* answer) {
  Encode(Given(works.octoprint)(), answer);
}

// One request of pi's child: what serves it in the child, and what root
// takes as its answer and waits for it.
struct Row {
  Request request;
  void (*serve)(const Works& works, const std::vector<std::string>& args, std::string* answer);
  std::span<const FieldLimit> limits;
  int time_limit_ms;
};

// The table of requests. Its rows are in the order of Request, which is
// also the number the transport sends for them; the checks below fail the
// build for a row out of place or missing.
constexpr Row kRows[] = {
    {Request::kProductSettings, ServeProductSettings, kProductSettingsLimits, kPiTimeLimitMs},
    {Request::kTemplate, ServeTemplate, kTemplateLimits, kPiTimeLimitMs},
    {Request::kOctoprint, ServeOctoprint, kOctoprintLimits, kOctoprintTimeLimitMs},
};

constexpr bool RowsInRequestOrder() {
  for (size_t k = 0; k < std::size(kRows); ++k) {
    if (kRows[k].request != static_cast<Request>(k)) return false;
  }
  return true;
}
static_assert(std::size(kRows) == static_cast<size_t>(Request::kCount),
              "one row of kRows for each Request");
static_assert(RowsInRequestOrder(), "the rows of kRows in the order of Request");

const Row& RowOf(Request request) { return kRows[static_cast<size_t>(request)]; }

// Asks child for request with args, within its row's limits and time.
lib::Status Ask(Child* child, Request request, const std::vector<std::string>& args,
                std::vector<std::string>* fields) {
  const Row& row = RowOf(request);
  return child->Ask(static_cast<size_t>(request), args, {row.limits.begin(), row.limits.end()},
                    row.time_limit_ms, fields);
}

// Asks and decodes; an answer its decoder refuses ends the child.
template <typename Answer>
lib::Status AskFor(Child* child, Request request, const std::vector<std::string>& args,
                   Answer* out) {
  std::vector<std::string> fields;
  if (lib::Status st = Ask(child, request, args, &fields); !st.ok()) return st;
  if (!Decode(&fields, out)) return child->Malformed();
  return lib::Status::OK();
}

constexpr std::pair<OctoprintStep::Outcome, const char*> kOutcomes[] = {
    {OctoprintStep::Outcome::kChanged, "changed"},
    {OctoprintStep::Outcome::kRead, "read"},
    {OctoprintStep::Outcome::kChange, "change"},
    {OctoprintStep::Outcome::kSave, "save"},
};

}  // namespace

std::span<const FieldLimit> Limits(Request request) { return RowOf(request).limits; }

void Encode(const ProductSettings& a, std::string* answer) {
  lib::AppendField(answer, a.error);
  lib::AppendField(answer, std::to_string(a.log_level));
  lib::AppendField(answer, a.backend_port);
  lib::AppendField(answer, a.configs_home);
}

bool Decode(std::vector<std::string>* fields, ProductSettings* out) {
  std::vector<std::string>& f = *fields;
  if (f.size() != std::size(kProductSettingsLimits)) return false;
  int32_t level = 0;
  auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), level);
  if (ec != std::errc() || end != f[1].data() + f[1].size()) return false;
  out->error = std::move(f[0]);
  out->log_level = level;
  out->backend_port = std::move(f[2]);
  out->configs_home = std::move(f[3]);
  return true;
}

void Encode(const Template& a, std::string* answer) {
  lib::AppendField(answer, a.error);
  lib::AppendField(answer, a.content);
}

bool Decode(std::vector<std::string>* fields, Template* out) {
  std::vector<std::string>& f = *fields;
  if (f.size() != std::size(kTemplateLimits)) return false;
  out->error = std::move(f[0]);
  out->content = std::move(f[1]);
  return true;
}

void Encode(const OctoprintStep& a, std::string* answer) {
  const char* name = "";
  for (const auto& [outcome, text] : kOutcomes) {
    if (outcome == a.outcome) name = text;
  }
  lib::AppendField(answer, name);
  lib::AppendField(answer, a.selector);
  lib::AppendField(answer, a.why);
}

bool Decode(std::vector<std::string>* fields, OctoprintStep* out) {
  std::vector<std::string>& f = *fields;
  if (f.size() != std::size(kOctoprintLimits)) return false;
  const auto* known = std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                                   [&](const auto& o) { return f[0] == o.second; });
  if (known == std::end(kOutcomes)) return false;
  // The selector is logged with the failure: only the two that the step
  // puts can be named.
  if (known->first == OctoprintStep::Outcome::kChange && f[1] != kPortSelector &&
      f[1] != kAdditionalPortsSelector) {
    return false;
  }
  out->outcome = known->first;
  out->selector = std::move(f[1]);
  out->why = std::move(f[2]);
  return true;
}

void Start(Child* child, const Works& works) {
  std::vector<Child::Work> serve;
  for (const Row& row : kRows) {
    serve.emplace_back([&row, works](const std::vector<std::string>& args, std::string* answer) {
      row.serve(works, args, answer);
    });
  }
  child->Start(kPiUid, kPiGid, kPiAddressSpace, std::move(serve));
}

lib::Status ReadProductSettings(Child* child, const std::string& path, ProductSettings* out) {
  return AskFor(child, Request::kProductSettings, {path}, out);
}

lib::Status ReadTemplate(Child* child, const std::string& path, Template* out) {
  return AskFor(child, Request::kTemplate, {path}, out);
}

lib::Status RunOctoprintStep(Child* child, OctoprintStep* out) {
  return AskFor(child, Request::kOctoprint, {}, out);
}

}  // namespace pichild
