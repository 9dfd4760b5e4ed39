// SPDX-License-Identifier: GPL-3.0-or-later
// ShellQuote makes any text one word of a bash command line that bash reads
// back exactly as the text, and that holds no control character: a command
// built from quoted values has only its own line breaks, so its logged
// "cmd:" entry shows every value on the line where the value begins.
#ifndef INTERNAL_LIB_QUOTE_H_
#define INTERNAL_LIB_QUOTE_H_

#include <string>
#include <string_view>

namespace lib {

// text in double quotes with \ " $ and ` escaped by a backslash; each control
// character (below 0x20, and DEL) leaves the quotes for a $'\xHH' of its
// own, which bash joins to the text around it: "a\nb" gives
// "a"$'\x0a'"b". Needs bash: $'...' is not POSIX sh.
std::string ShellQuote(std::string_view text);

}  // namespace lib

#endif  // INTERNAL_LIB_QUOTE_H_
