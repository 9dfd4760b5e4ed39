// Fuzz target for the YAML reader: any text either loads into a tree whose
// mappings keep their keys sorted and unique, or fails with an error whose
// first line names the reason and whose further lines are indented by four
// spaces, leaving the output empty. Nothing may crash, hang, leak or use
// memory out of proportion to the text (aliases that would copy too much are
// refused by the reader).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/yaml_util.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yaml::Element tree;
  tree.Set("before", yaml::Value::Text("the load"));
  lib::Status st = yaml::Load(text, &tree);
  if (st.ok()) {
    fuzz::CheckMapping(tree);
    return 0;
  }
  FUZZ_CHECK(tree.empty(), "failed load left a tree behind");
  const std::string& why = st.text();
  size_t nl = why.find('\n');
  FUZZ_CHECK(nl != 0, "error text starts with an empty line");
  FUZZ_CHECK(why.back() != '\n', "error text ends with a line feed");
  for (; nl != std::string::npos; nl = why.find('\n', nl + 1)) {
    FUZZ_CHECK(std::string_view(why).substr(nl + 1, 4) == "    ",
               "error line not indented by four spaces");
  }
  return 0;
}
