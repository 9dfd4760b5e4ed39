// SPDX-License-Identifier: GPL-3.0-or-later
// The installer's log: one entry per call, written to standard error in a
// single write, starting with the local date and time ("YYYY/MM/DD HH:MM:SS ")
// and ending with one line feed. An entry of several lines gets the date and
// time on its first line only.
//
// Messages are built with Format, which shows every value safely: the values
// come from settings files and error texts, and a control character in them
// could otherwise steer the terminal that reads the log or, a line feed,
// start a line that looks like an entry the installer never wrote. Fatal logs and ends
// the process at once with exit status 1; nothing else runs after it.
#ifndef INTERNAL_LIB_LOG_H_
#define INTERNAL_LIB_LOG_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lib {

// What a logged value shows at most: the bytes beyond it are left out, and
// "[cut, N more bytes]" says how many of the value's own bytes were.
inline constexpr size_t kMaxLogged = 4096;

// text with every control character but tab (line feed and carriage return
// among them), DEL, the C1 controls, Unicode's format characters and its
// line and paragraph separators (classes Cf, Zl and Zp: U+00AD, U+200B-
// U+200F, U+2028-U+202E, U+2060-U+206F, U+FEFF and the others) and every
// byte that is not part of valid UTF-8 written as "\xHH" (one escape per
// byte), cut after kMaxLogged bytes. Other text, non-ASCII letters
// included, stays byte for byte. The result is one line: a value shown this
// way never begins a line of the log, where it could pass for an entry of
// its own.
std::string Printable(std::string_view text);

// Printable, but a line feed stays where it ends the text or the next line
// is indented (begins with a blank or a tab): for a text whose line breaks
// are its own layout (a script of the installer's, a YAML error with its
// indented excerpt, a child's output). Any other line feed is escaped, so
// that no line of the text can pass for an entry of the log.
std::string PrintableLines(std::string_view text);

// What begins every line that a child's output puts into the log: no entry
// begins with it, so nothing a child prints passes for one.
inline constexpr char kRelayMark[] = "  ";

// A child's output as the log shows it: each line escaped as Printable
// does, but not cut (what a child may say is bounded where it is read),
// begun with kRelayMark unless it begins with it already (a relay of a
// relay), and ended with a line feed. Empty for an empty text.
std::string Relayed(std::string_view text);

// Appends the digits low hex digits of value, small letters, most
// significant first: 0x1b with 2 gives "1b", with 4 "001b".
void AppendHex(uint32_t value, int digits, std::string* out);

// Replaces each "%v" of format, in order, by the next argument as it is.
// Placeholders without an argument stay as written; extra arguments are
// dropped.
std::string Fill(std::string_view format, std::initializer_list<std::string_view> args);

// Fill with Printable of each argument.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args);

// The entry Log would write for message at time t (local time zone).
std::string LogEntry(std::string_view message, std::time_t t);

void Log(std::string_view message);

[[noreturn]] void Fatal(std::string_view message);

}  // namespace lib

#endif  // INTERNAL_LIB_LOG_H_
