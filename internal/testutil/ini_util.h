// SPDX-License-Identifier: GPL-3.0-or-later
// A look-up of the INI reader's sections for its tests and its fuzz target:
// the reader itself only ever needs File::Get, which adds what is missing,
// while a test must be able to ask whether a section is there at all.
#ifndef INTERNAL_TESTUTIL_INI_UTIL_H_
#define INTERNAL_TESTUTIL_INI_UTIL_H_

#include <string_view>

#include "pkg/config/ini.h"

namespace testutil {

// The section of file called name, or nullptr; never adds one.
inline const config::ini::Section* FindSection(const config::ini::File& file,
                                               std::string_view name) {
  auto it = file.index.find(name);
  return it == file.index.end() ? nullptr : &file.sections[it->second];
}

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_INI_UTIL_H_
