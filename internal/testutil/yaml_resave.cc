// SPDX-License-Identifier: GPL-3.0-or-later
// Test tool of the differential tests against PyYAML
// (pkg/config/yaml/pyyaml_*test.py): loads documents with the YAML reader and
// renders them with the writer, many in one run. Standard input holds
// frames "LENGTH\nBYTES", one document each; standard output gets a frame
// per document, "ok LENGTH\nBYTES" with the rendered text or
// "error LENGTH\nBYTES" with the load error. With "--put PORT", each tree
// gets the installer's puts first (serial.port, serial.additionalPorts), and
// a put's error is answered as a load error is. Exits 0 unless the
// arguments or the input are not of this form or a stream fails.
#include <string>
#include <string_view>

#include "internal/lib/sys.h"
#include "pkg/config/yaml/config.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"
#include "pkg/config/yaml/render.h"

namespace {

void AppendFrame(std::string_view tag, std::string_view body, std::string* out) {
  out->append(tag);
  out->push_back(' ');
  out->append(std::to_string(body.size()));
  out->push_back('\n');
  out->append(body);
}

// The installer's puts into the print server's settings.
lib::Status Put(std::string_view port, yaml::Element* tree) {
  yaml::Config config;
  config.tree = std::move(*tree);
  lib::Status st = config.SetParam("serial.port", config.tree.Text(port));
  if (st.ok()) st = config.SetParamAsArray("serial.additionalPorts", port);
  *tree = std::move(config.tree);
  return st;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view port;
  if (argc == 3 && std::string_view(argv[1]) == "--put") {
    port = argv[2];
  } else if (argc != 1) {
    return 2;
  }
  std::string in;
  if (lib::ReadAll(0, &in) != 0) return 2;
  std::string out;
  std::string_view rest(in);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos || nl == 0 || nl > 12) return 2;
    size_t len = 0;
    for (char c : rest.substr(0, nl)) {
      if (c < '0' || c > '9') return 2;
      len = len * 10 + static_cast<size_t>(c - '0');
    }
    rest.remove_prefix(nl + 1);
    if (len > rest.size()) return 2;
    yaml::Element tree;
    lib::Status st = yaml::Load(rest.substr(0, len), &tree);
    rest.remove_prefix(len);
    std::string text;
    if (st.ok() && !port.empty()) st = Put(port, &tree);
    if (st.ok()) st = yaml::Render(tree, &text);
    if (st.ok()) {
      AppendFrame("ok", text, &out);
    } else {
      AppendFrame("error", st.text(), &out);
    }
  }
  return lib::WriteAll(1, out) == 0 ? 0 : 2;
}
