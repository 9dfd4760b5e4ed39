// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for the YAML reader: any text either loads into a tree whose
// mappings keep their keys sorted and unique, or fails with an error whose
// first line names the reason (and the place, inside the text) and whose
// further lines are indented by four spaces, leaving the output empty.
// Nothing may crash, hang, leak or use memory out of proportion to the text
// (aliases that would copy too much are refused by the reader).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/yaml_util.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"

namespace {

// The line breaks of text as YAML counts them: line feed, carriage return,
// the two together, and the breaks U+0085, U+2028 and U+2029.
size_t lineBreaks(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++n;
    } else if (text[i] == '\r') {
      ++n;
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text.substr(i, 2) == "\xC2\x85") {
      ++n, ++i;
    } else if (text.substr(i, 3) == "\xE2\x80\xA8" || text.substr(i, 3) == "\xE2\x80\xA9") {
      ++n, i += 2;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yaml::Element tree;
  tree.Set("before", tree.Text("the load"));
  lib::Status st = yaml::Load(text, &tree);
  if (st.ok()) {
    fuzz::CheckMapping(tree.map());
    return 0;
  }
  FUZZ_CHECK(tree.empty(), "failed load left a tree behind");
  const std::string& why = st.text();
  size_t nl = why.find('\n');
  FUZZ_CHECK(nl != 0, "error text starts with an empty line");
  FUZZ_CHECK(why.back() != '\n', "error text ends with a line feed");
  // A place is "[line:col] ", both counted from 1, within the text; the end
  // of a text whose last line lacks its break counts as the start of the
  // line after it, as it does for one that has it.
  unsigned long line = 0, col = 0;
  if (std::sscanf(why.c_str(), "[%lu:%lu] ", &line, &col) == 2) {
    FUZZ_CHECK(line >= 1 && line <= lineBreaks(text) + 2 && col >= 1,
               "error place outside the text");
  }
  for (; nl != std::string::npos; nl = why.find('\n', nl + 1)) {
    FUZZ_CHECK(std::string_view(why).substr(nl + 1, 4) == "    ",
               "error line not indented by four spaces");
  }
  return 0;
}
