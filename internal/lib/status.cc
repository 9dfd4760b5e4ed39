// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/status.h"

#include <string.h>

namespace lib {

Status Status::Error(std::string text) {
  // A failure without words is still a failure: it stops what failed and
  // is logged, with a text that says no more was known. Aborting instead
  // would leave a step half done for want of a message.
  if (text.empty()) text = "unknown error";
  return Status(std::move(text));
}

std::string SmallFirstLetter(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return SmallFirstLetter(strerror_r(err, buf, sizeof buf));
}

Status SysError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.reserve(op.size() + path.size() + 40);
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Status::Error(std::move(text));
}

}  // namespace lib
