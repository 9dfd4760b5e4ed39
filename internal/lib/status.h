// SPDX-License-Identifier: GPL-3.0-or-later
// Status is the one error value of the installer: success, or an error with
// a single line of text. Success is its own state, not an empty text: an
// error made with an empty text reads "unknown error", so that no error, say
// one whose text came from another process, can pass as success. Errors are
// passed up unchanged; context is added only where a failure happens, never
// on the way up.
//
// SysError builds the platform's file-operation texts, "op path: text", from
// an errno value, with the system's message starting in a small letter
// ("open /x: no such file or directory").
#ifndef INTERNAL_LIB_STATUS_H_
#define INTERNAL_LIB_STATUS_H_

#include <string>
#include <string_view>
#include <utility>

namespace lib {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  static Status OK() { return Status(); }
  // An error with text; an empty text becomes "unknown error".
  static Status Error(std::string text);

  bool ok() const { return ok_; }
  // The error's text; empty on success.
  const std::string& text() const { return text_; }

  // An explicit no-op for the few places where a result is dropped on purpose.
  void Ignore() const {}

  friend bool operator==(const Status& a, const Status& b) {
    return a.ok_ == b.ok_ && a.text_ == b.text_;
  }

 private:
  explicit Status(std::string text) : ok_(false), text_(std::move(text)) {}
  bool ok_ = true;
  std::string text_;
};

// text with its first letter made small, as the system's messages are shown
// ("No such file or directory" becomes "no such file or directory").
std::string SmallFirstLetter(std::string text);

// The system's message for errno value err, first letter in small case:
// "no such file or directory", "permission denied".
std::string ErrnoText(int err);

// "op path: text" for the errno value err.
Status SysError(std::string_view op, std::string_view path, int err);

}  // namespace lib

#endif  // INTERNAL_LIB_STATUS_H_
