// SPDX-License-Identifier: GPL-3.0-or-later
// Checks shared by the YAML fuzz targets: the invariants of a loaded tree,
// the tree that a render and reload must give back, and the round trip
// itself. Each broken property aborts through FUZZ_CHECK.
//
// The walks recurse over the depth of a tree; the reader refuses documents
// nested deeper than yaml::kMaxDepth, and the puts add only a few levels.
#ifndef FUZZ_YAML_UTIL_H_
#define FUZZ_YAML_UTIL_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"
#include "pkg/config/yaml/render.h"

namespace fuzz {

// Every mapping of the tree keeps one entry per key, in ascending byte
// order of the keys.
inline void CheckMapping(yaml::Mapping m);

inline void CheckValue(const yaml::Value& v) {
  if (v.kind() == yaml::Kind::kMap) CheckMapping(v.map());
  if (v.kind() == yaml::Kind::kSeq) {
    for (const yaml::Value& item : v.seq()) CheckValue(item);
  }
}

inline void CheckMapping(yaml::Mapping m) {
  std::span<const yaml::Entry> entries = m.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      FUZZ_CHECK(entries[i - 1].key() < entries[i].key(), "mapping keys out of order or repeated");
    }
    CheckValue(entries[i].value);
  }
}

// What v reads back as after a render, built in *doc: a byte string becomes
// the list of its byte values, a machine word an ordinary integer, and a list
// tagged !!omap or !!pairs loses its tag unless it holds one-key mappings
// only; everything else stays as it is.
inline yaml::Value RoundTripped(yaml::Element* doc, const yaml::Value& v) {
  switch (v.kind()) {
    case yaml::Kind::kMap: {
      std::vector<yaml::Pair> pairs;
      pairs.reserve(v.map().size());
      for (const yaml::Entry& e : v.map()) pairs.push_back({e.key(), RoundTripped(doc, e.value)});
      return doc->Map(pairs);
    }
    case yaml::Kind::kSeq: {
      std::vector<yaml::Value> items;
      items.reserve(v.seq().size());
      yaml::ListTag tag = v.list_tag();
      for (const yaml::Value& item : v.seq()) {
        items.push_back(RoundTripped(doc, item));
        if (item.kind() != yaml::Kind::kMap || item.map().size() != 1) tag = yaml::ListTag::kNone;
      }
      return doc->Seq(items, tag);
    }
    case yaml::Kind::kBytes: {
      std::vector<yaml::Value> items;
      for (char c : v.bytes()) items.push_back(yaml::Value::Uint(static_cast<unsigned char>(c)));
      return doc->Seq(items);
    }
    case yaml::Kind::kWord:
      return v.word() < 0 ? yaml::Value::Int(v.word())
                          : yaml::Value::Uint(static_cast<uint64_t>(v.word()));
    default:
      return v;
  }
}

inline yaml::Element RoundTripped(const yaml::Element& m) {
  yaml::Element doc;
  std::vector<yaml::Pair> pairs;
  pairs.reserve(m.size());
  for (const yaml::Entry& e : m) pairs.push_back({e.key(), RoundTripped(&doc, e.value)});
  doc.Assign(pairs);
  return doc;
}

// Renders tree, which must succeed; reads the text back, which must succeed
// and give RoundTripped(tree); renders that again, which must give the same
// bytes. Returns the text.
inline std::string CheckRoundTrip(const yaml::Element& tree) {
  std::string text;
  lib::Status st = yaml::Render(tree, &text);
  FUZZ_CHECK(st.ok(), st.text().c_str());
  FUZZ_CHECK(!text.empty() && text.back() == '\n', "rendered text does not end in a line feed");
  yaml::Element again;
  st = yaml::Load(text, &again);
  if (!st.ok()) {
    std::fprintf(stderr, "rendered text:\n%s\nreads back with: %s\n", text.c_str(),
                 st.text().c_str());
  }
  FUZZ_CHECK(st.ok(), "our own output does not read back");
  if (!(again == RoundTripped(tree))) {
    std::fprintf(stderr, "rendered text:\n%s\n", text.c_str());
  }
  FUZZ_CHECK(again == RoundTripped(tree), "our own output reads back as another tree");
  std::string second;
  st = yaml::Render(again, &second);
  FUZZ_CHECK(st.ok(), st.text().c_str());
  const std::string& expected = text;
  if (second != expected) {
    std::fprintf(stderr, "first render:\n%s\nsecond render:\n%s\n", text.c_str(), second.c_str());
  }
  FUZZ_CHECK(second == expected, "a second render gives other bytes");
  return text;
}

// True when s is valid UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
inline bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace fuzz

#endif  // FUZZ_YAML_UTIL_H_
