// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for what root's installer parses of pi's: the bytes pi's child
// (or pi's own code in its place) writes on its answer pipe. The first byte
// picks the request; the rest goes through a pipe to the frame reader, then
// the transport's check of the record (as the answer to request "1"), then
// that request's decoder. Whatever the bytes, nothing crashes, hangs or
// reserves more than the request's largest answer; what passes holds
// exactly the fields the limits allow; and a decoded answer, encoded again
// as the child would, decodes to the same answer. The field splitter also
// takes the raw bytes, and what it splits joins and splits back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/lib/frame.h"
#include "internal/lib/run.h"
#include "internal/lib/sys.h"
#include "internal/pichild/child.h"
#include "internal/pichild/pichild.h"
#include "internal/pichild/pichild_internal.h"

namespace {

using pichild::Request;

// Whatever fits in a pipe's buffer is written whole before it is read.
constexpr size_t kMaxInput = 60 << 10;

std::vector<pichild::FieldLimit> LimitsOf(Request request) {
  auto limits = pichild::Limits(request);
  return {limits.begin(), limits.end()};
}

std::vector<size_t> MaxOf(const std::vector<pichild::FieldLimit>& limits) {
  std::vector<size_t> max;
  for (const pichild::FieldLimit& limit : limits) max.push_back(limit.max);
  return max;
}

// Encodes a, splits it as root does and decodes it again.
template <typename Answer>
Answer Again(const Answer& a, Request request) {
  std::string encoded;
  pichild::Encode(a, &encoded);
  std::vector<std::string> fields;
  FUZZ_CHECK(lib::SplitFields(encoded, MaxOf(LimitsOf(request)), &fields),
             "an encoded answer does not split within its limits");
  Answer back;
  FUZZ_CHECK(pichild::Decode(&fields, &back), "an encoded answer does not decode");
  return back;
}

void CheckDecoders(Request request, std::vector<std::string> fields) {
  switch (request) {
    case Request::kProductSettings: {
      pichild::ProductSettings a;
      if (!pichild::Decode(&fields, &a)) return;
      pichild::ProductSettings b = Again(a, request);
      FUZZ_CHECK(a.error == b.error && a.log_level == b.log_level &&
                     a.backend_port == b.backend_port && a.configs_home == b.configs_home,
                 "product settings changed on the way back");
      return;
    }
    case Request::kTemplate: {
      pichild::Template a;
      if (!pichild::Decode(&fields, &a)) return;
      pichild::Template b = Again(a, request);
      FUZZ_CHECK(a.error == b.error && a.content == b.content, "a template changed");
      return;
    }
    case Request::kOctoprint: {
      pichild::OctoprintStep a;
      if (!pichild::Decode(&fields, &a)) return;
      FUZZ_CHECK(a.outcome != pichild::OctoprintStep::Outcome::kChange ||
                     a.selector == pichild::kPortSelector ||
                     a.selector == pichild::kAdditionalPortsSelector,
                 "a change names a setting the step never puts");
      pichild::OctoprintStep b = Again(a, request);
      FUZZ_CHECK(a.outcome == b.outcome && a.selector == b.selector && a.why == b.why,
                 "an OctoPrint outcome changed");
      return;
    }
    case Request::kCount:
      return;
  }
}

void CheckSplitter(std::string_view bytes, const std::vector<size_t>& max) {
  std::vector<std::string> fields;
  if (!lib::SplitFields(bytes, max, &fields)) {
    FUZZ_CHECK(fields.empty(), "a refused text leaves fields");
    return;
  }
  FUZZ_CHECK(fields.size() == max.size(), "fields other than asked for");
  std::string joined;
  for (size_t k = 0; k < fields.size(); ++k) {
    FUZZ_CHECK(fields[k].size() <= max[k], "a field past its limit");
    lib::AppendField(&joined, fields[k]);
  }
  std::vector<std::string> again;
  FUZZ_CHECK(lib::SplitFields(joined, max, &again) && again == fields,
             "joined fields split otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > kMaxInput) return 0;
  const auto request =
      static_cast<Request>(data[0] % static_cast<uint8_t>(static_cast<size_t>(Request::kCount)));
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<pichild::FieldLimit> limits = LimitsOf(request);

  std::vector<size_t> max = {lib::kLengthDigits, lib::kMaxRelayed};
  for (size_t m : MaxOf(limits)) max.push_back(m);
  CheckSplitter(bytes, max);

  lib::UniqueFd in, out;
  FUZZ_CHECK(lib::Pipe(&in, &out) == 0, "no pipe");
  FUZZ_CHECK(lib::WriteAll(out.get(), bytes) == 0, "the pipe took less than its buffer");
  out.reset();
  std::string record;
  const size_t most = pichild::MostAnswer(limits);
  int err = lib::ReadFrame(in.get(), most, false, {}, &record);
  if (err != 0) {
    FUZZ_CHECK(err == lib::kFrameEnded || err == lib::kFrameMalformed, "a read failed");
    FUZZ_CHECK(record.empty(), "a refused frame leaves a body");
    return 0;
  }
  FUZZ_CHECK(record.size() <= most, "a frame past the largest answer");
  FUZZ_CHECK(bytes.size() > record.size() && bytes.ends_with(record),
             "the body is not the end of the bytes");

  std::string said;
  std::vector<std::string> fields;
  if (!pichild::CheckAnswer(record, "1", limits, &said, &fields)) {
    FUZZ_CHECK(said.empty() && fields.empty(), "a refused answer leaves fields");
    return 0;
  }
  FUZZ_CHECK(said.size() <= lib::kMaxRelayed, "said more than is relayed");
  FUZZ_CHECK(fields.size() == limits.size(), "fields other than the limits");
  for (size_t k = 0; k < fields.size(); ++k) {
    FUZZ_CHECK(fields[k].size() <= limits[k].max, "a field past its limit");
    FUZZ_CHECK(!limits[k].text || fields[k].find('\0') == std::string::npos, "a NUL in a text");
  }
  CheckDecoders(request, std::move(fields));
  return 0;
}
