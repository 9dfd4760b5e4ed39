// SPDX-License-Identifier: GPL-3.0-or-later
// A main for a fuzz target without libFuzzer: runs the target's entry
// function once over every input named on the command line, a file or a
// directory of files (in name order; names beginning with '.' are skipped),
// so that the seeds and the inputs of past findings are part of the ordinary
// test suite and of the sanitizer build. A failing check in the target aborts
// the process; a directory that does not exist counts as empty (a target
// without findings has no regression directory), but no input at all is an
// error, since it means the paths are wrong.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "internal/lib/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path arg(argv[i]);
    std::error_code ec;
    if (!std::filesystem::is_directory(arg, ec)) {
      if (std::filesystem::exists(arg, ec)) inputs.push_back(arg.string());
      continue;
    }
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(arg)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with(".")) {
        names.push_back(entry.path().string());
      }
    }
    std::sort(names.begin(), names.end());
    inputs.insert(inputs.end(), names.begin(), names.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "replay: no inputs found\n");
    return 1;
  }
  for (const std::string& path : inputs) {
    std::string text;
    if (lib::Status st = lib::ReadFile(path, &text); !st.ok()) {
      std::fprintf(stderr, "replay: %s\n", st.text().c_str());
      return 1;
    }
    // Announced first, so that an abort in the target names its input.
    std::fprintf(stderr, "replay: %s\n", path.c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  std::printf("replay: %zu inputs passed\n", inputs.size());
  return 0;
}
