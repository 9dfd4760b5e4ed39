// SPDX-License-Identifier: GPL-3.0-or-later
// The frames that requests and answers between root's installer and pi's
// child travel in: a text of fields, each its decimal length, ':' and its
// bytes, and a frame, which is one such field read whole from a
// descriptor. Everything here parses what the other side may forge: a
// length is 1 to 20 digits with no sign or blank and below 2^64, a field
// never reaches past the text that holds it, and a frame longer than its
// reader takes is refused before memory is reserved for it. There is one
// parser of a length prefix (ParseLength); nothing here keeps state or logs.
#ifndef INTERNAL_LIB_FRAME_H_
#define INTERNAL_LIB_FRAME_H_

#include <errno.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

// The longest length AppendField writes: 20 digits.
inline constexpr size_t kLengthDigits = 20;

// Appends field to *out as its decimal length, ':' and its bytes.
void AppendField(std::string* out, std::string_view field);

// A decimal as AppendField writes a length: 1 to 20 digits, no sign, no
// blank, below 2^64 (without wrapping); false for anything else.
bool ParseDecimal(std::string_view digits, uint64_t* value);

// What the start of a text holds as a length prefix.
enum class Prefix {
  kComplete,    // the digits and their colon
  kIncomplete,  // digits only so far, fewer than a length can have
  kMalformed,   // anything else: no length can begin so
};
// The parser of a length prefix, "DIGITS:", at the start of in. With
// kComplete, *len is its value and *head the prefix's size, colon included.
Prefix ParseLength(std::string_view in, uint64_t* len, size_t* head);

// Takes the next field, at most limit bytes long and within *rest, off the
// front of *rest into *field; false when there is none.
bool NextField(std::string_view* rest, size_t limit, std::string* field);

// Splits text into exactly max.size() fields, field k at most max[k] bytes
// long; false (with *fields cleared) for anything else.
bool SplitFields(std::string_view text, const std::vector<size_t>& max,
                 std::vector<std::string>* fields);

// The end of a frame's input before the whole frame, and a frame that is
// none (a bad length, one past most, bytes after it).
inline constexpr int kFrameEnded = EPIPE;
inline constexpr int kFrameMalformed = EPROTO;

// Reads one frame (its length as AppendField writes it, then as many bytes)
// from fd into *body: until deadline when limited (ETIMEDOUT), and of at
// most most bytes. kFrameEnded when fd ends first, kFrameMalformed for a
// frame that is none or is followed by more in the same read; otherwise 0
// or the errno of a failed read.
int ReadFrame(int fd, size_t most, bool limited, std::chrono::steady_clock::time_point deadline,
              std::string* body);

}  // namespace lib

#endif  // INTERNAL_LIB_FRAME_H_
