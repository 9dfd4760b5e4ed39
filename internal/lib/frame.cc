// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/frame.h"

#include "internal/lib/run.h"
#include "internal/lib/sys.h"

namespace lib {

void AppendField(std::string* out, std::string_view field) {
  out->append(std::to_string(field.size())).push_back(':');
  out->append(field);
}

bool ParseDecimal(std::string_view digits, uint64_t* value) {
  if (digits.empty() || digits.size() > kLengthDigits) return false;
  *value = 0;
  for (char c : digits) {
    // The next digit must not carry the value past 2^64 - 1.
    if (c < '0' || c > '9' || *value > (UINT64_MAX - 9) / 10) return false;
    *value = *value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

Prefix ParseLength(std::string_view in, uint64_t* len, size_t* head) {
  size_t colon = 0;
  while (colon < in.size() && in[colon] >= '0' && in[colon] <= '9') ++colon;
  // More digits than a length has never reach a colon that counts.
  if (colon > kLengthDigits) return Prefix::kMalformed;
  if (colon == in.size()) return Prefix::kIncomplete;
  if (in[colon] != ':' || !ParseDecimal(in.substr(0, colon), len)) return Prefix::kMalformed;
  *head = colon + 1;
  return Prefix::kComplete;
}

bool NextField(std::string_view* rest, size_t limit, std::string* field) {
  uint64_t len = 0;
  size_t head = 0;
  if (ParseLength(*rest, &len, &head) != Prefix::kComplete) return false;
  std::string_view after = rest->substr(head);
  if (len > limit || len > after.size()) return false;
  field->assign(after.substr(0, static_cast<size_t>(len)));
  *rest = after.substr(static_cast<size_t>(len));
  return true;
}

bool SplitFields(std::string_view text, const std::vector<size_t>& max,
                 std::vector<std::string>* fields) {
  fields->clear();
  for (size_t limit : max) {
    std::string field;
    if (!NextField(&text, limit, &field)) break;
    fields->push_back(std::move(field));
  }
  if (fields->size() == max.size() && text.empty()) return true;
  fields->clear();
  return false;
}

int ReadFrame(int fd, size_t most, bool limited, std::chrono::steady_clock::time_point deadline,
              std::string* body) {
  body->clear();
  std::string in;
  size_t head = 0;  // the length and its colon, once read
  size_t want = 0;  // the whole frame's bytes
  char buf[65536];
  for (;;) {
    if (limited) {
      bool ready = false;
      if (int err = WaitReadable(fd, LeftMs(deadline), &ready)) return err;
      if (!ready) return ETIMEDOUT;
    }
    size_t got = 0;
    if (int err = ReadSome(fd, buf, sizeof buf, &got)) return err;
    if (got == 0) return kFrameEnded;
    in.append(buf, got);
    if (head == 0) {
      uint64_t len = 0;
      Prefix prefix = ParseLength(in, &len, &head);
      if (prefix == Prefix::kIncomplete) continue;
      // The length is checked before memory is reserved for it.
      if (prefix == Prefix::kMalformed || len > most) return kFrameMalformed;
      want = head + static_cast<size_t>(len);
      in.reserve(want);
    }
    if (in.size() > want) return kFrameMalformed;
    if (in.size() == want) {
      body->assign(in, head);
      return 0;
    }
  }
}

}  // namespace lib
