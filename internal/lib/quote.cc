// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/quote.h"

#include "internal/lib/log.h"

namespace lib {

std::string ShellQuote(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (char c : text) {
    // Unsigned, since where char is signed a UTF-8 byte such as 0xC3 is negative and would pass
    // for a control below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      // The double quotes close first because bash leaves $'...' undecoded inside them.
      out.append("\"$'\\x");
      AppendHex(u, 2, &out);
      out.append("'\"");
      continue;
    }
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace lib
