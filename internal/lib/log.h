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

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>

namespace lib {

// text with every control character but tab (line feed and carriage return
// among them), DEL, the C1 controls, the Unicode controls that turn the
// direction of text or hide in it (U+061C, U+200E-U+200F, U+202A-U+202E,
// U+2066-U+2069) and every byte that is not part of valid UTF-8 written as
// "\xHH" (one escape per byte). Other text, non-ASCII letters included,
// stays byte for byte. The result is one line: a value shown this way never
// begins a line of the log, where it could pass for an entry of its own.
std::string Printable(std::string_view text);

// Printable, but a line feed stays where it ends the text or the next line
// is indented (begins with a blank or a tab): for a text whose line breaks
// are its own layout (a script of the installer's, a YAML error with its
// indented excerpt, a child's output). Any other line feed is escaped, so
// that no line of the text can pass for an entry of the log.
std::string PrintableLines(std::string_view text);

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
