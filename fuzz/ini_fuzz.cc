// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for the INI reader of the settings files. Any text either fails
// to parse, leaving the output file as it was, with a one-line reason, or
// parses into a file whose keys read as text and as integers without a crash,
// a hang or a text grown past the expansion limit. The keys asked for are the
// settings keys, in the order in which the installer asks for them, the keys
// of the text itself, and names that its value references mention (asking
// adds a missing key, which changes later expansions).
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/check.h"
#include "internal/testutil/ini_util.h"
#include "pkg/config/ini.h"

namespace {

namespace ini = config::ini;

// Bounds the work per input: one expansion may build up to a mebibyte in up
// to 99 rounds, which under the sanitizers takes tens of milliseconds. The
// settings keys are always taken; further keys only while the texts taken so
// far stay short, so that inputs which expand to large texts do not slow the
// whole run down.
constexpr size_t kMaxOtherKeys = 8;
constexpr size_t kMaxReferences = 4;
constexpr size_t kOptionalBudget = size_t{64} << 10;

void checkConsistent(const ini::File& file) {
  FUZZ_CHECK(!file.sections.empty() && file.sections[0].name == ini::kDefaultSection,
             "the default section is not first");
  FUZZ_CHECK(file.index.size() == file.sections.size(), "section index out of step");
  for (const auto& [name, at] : file.index) {
    FUZZ_CHECK(at < file.sections.size() && file.sections[at].name == name,
               "section index points elsewhere");
    FUZZ_CHECK(!name.empty(), "empty section name");
  }
  for (const ini::Section& s : file.sections) {
    FUZZ_CHECK(s.index.size() == s.keys.size(), "key index out of step");
    for (const auto& [name, at] : s.index) {
      FUZZ_CHECK(at < s.keys.size() && s.keys[at].name == name, "key index points elsewhere");
      FUZZ_CHECK(!name.empty(), "empty key name");
    }
  }
}

// ParseInt checked against the standard library's conversion wherever the
// text has no underscores; the rest only needs to keep the failure contract.
void checkInt(std::string_view text) {
  int64_t got = -1;
  lib::Status st = ini::ParseInt(text, &got);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (!st.ok()) {
    FUZZ_CHECK(got == 0 || got == kMax || got == kMin, "failed ParseInt left another number");
  }

  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'x') {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'o') {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] | 0x20) == 'b') {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (s.empty() || s.find('_') != std::string_view::npos) return;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (end != s.data() + s.size()) {
    FUZZ_CHECK(!st.ok() && got == 0, "ParseInt took text that is no number");
    return;
  }
  if (ec == std::errc::result_out_of_range) {
    FUZZ_CHECK(!st.ok() && got == (negative ? kMin : kMax), "overflow not at the limit");
    return;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(kMax);
  if (magnitude > limit) {
    FUZZ_CHECK(!st.ok() && got == (negative ? kMin : kMax), "overflow not at the limit");
    return;
  }
  const int64_t want =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  FUZZ_CHECK(st.ok() && got == want, "ParseInt disagrees with from_chars");
}

// Takes key as text and checks the result and its reading as an integer;
// adds the length of the text to *taken.
void checkKey(const ini::File& file, const ini::Section& section, const ini::Key& key,
              size_t* taken) {
  std::string text = ini::String(file, section, key);
  *taken += text.size();
  FUZZ_CHECK(text.size() <= std::max(key.value.size(), ini::kMaxExpandedSize),
             "expansion grew past its limit");
  if (key.value.find("%(") == std::string::npos) {
    FUZZ_CHECK(text == key.value, "a value without references changed");
  }
  checkInt(text);
}

// The names of the first few "%(name)s" references in the values of section.
std::vector<std::string> referenceNames(const ini::Section& section) {
  std::vector<std::string> names;
  for (const ini::Key& key : section.keys) {
    std::string_view v = key.value;
    for (size_t at = v.find("%("); at != std::string_view::npos; at = v.find("%(", at + 2)) {
      size_t close = v.find(")s", at + 2);
      if (close == std::string_view::npos) break;
      if (close > at + 2) names.emplace_back(v.substr(at + 2, close - at - 2));
      if (names.size() >= kMaxReferences) return names;
    }
  }
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  checkInt(text);

  // A failed parse must leave the output as it was.
  ini::File file;
  file.Get("before").Set("key", "value");
  lib::Status st = ini::Parse(text, &file);
  if (!st.ok()) {
    FUZZ_CHECK(st.text().find('\n') == std::string::npos, "failure text spans lines");
    const ini::Section* before = testutil::FindSection(file, "before");
    FUZZ_CHECK(file.sections.size() == 2 && before != nullptr && before->keys.size() == 1 &&
                   before->keys[0].value == "value" && file.Default().keys.empty(),
               "failed parse changed its output");
    return 0;
  }
  checkConsistent(file);

  size_t taken = 0;
  {  // the system settings file
    ini::File f = file;
    ini::Section& d = f.Default();
    checkKey(f, d, d.Get("hw"), &taken);
  }
  {  // the product settings file
    ini::File f = file;
    ini::Section& d = f.Default();
    ini::Key& level = d.Get("log_level");
    int64_t n = -1, direct = -1;
    lib::Status st_int = ini::Int(f, d, level, &n);
    lib::Status st_direct = ini::ParseInt(ini::String(f, d, level), &direct);
    FUZZ_CHECK(st_int == st_direct && n == direct, "Int is not ParseInt of String");
    checkKey(f, d, d.Get("backend_port"), &taken);
    checkKey(f, d, d.Get("configs_home"), &taken);
    checkConsistent(f);
  }

  // The first keys of the text itself: those of the default section and
  // those of the sections that only the reader sees.
  size_t checked = 0;
  for (const ini::Section& s : file.sections) {
    for (const ini::Key& k : s.keys) {
      if (checked == kMaxOtherKeys || taken > kOptionalBudget) break;
      ++checked;
      checkKey(file, s, k, &taken);
    }
  }

  // Asking for the names that references mention adds them empty, so the
  // references to them now expand.
  ini::Section& d = file.Default();
  std::vector<std::string> names = referenceNames(d);
  for (const std::string& name : names) d.Get(name);
  checkConsistent(file);
  if (!names.empty() && taken <= kOptionalBudget) checkKey(file, d, d.keys.front(), &taken);
  return 0;
}
