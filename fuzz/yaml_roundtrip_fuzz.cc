// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for the YAML writer against the reader: whatever the reader
// makes of a text must render, the rendering must read back as the same tree
// (points in time, byte strings and machine words in the forms they are
// written in), and rendering that again must give the same bytes. A tree the
// installer cannot read back from its own output would be a settings file it
// breaks, so every failure of this kind aborts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/yaml_util.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yaml::Element tree;
  if (!yaml::Load(text, &tree).ok()) return 0;
  fuzz::CheckRoundTrip(tree);
  return 0;
}
