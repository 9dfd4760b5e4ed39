// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz target for the selector put on a loaded tree. The input is read as a
// settings document; on the tree it gives, the installer's two puts
// ("serial.port" with a text, "serial.additionalPorts" with a one-text list)
// and puts at selectors made from the document's own keys and from the
// input's first line (of texts, and of a subtree) are each compared with a plain model of the put:
// the same result text and the same tree after it, a failed put changing nothing. After the puts
// the tree must render and read back (fuzz::CheckRoundTrip).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/check.h"
#include "fuzz/yaml_util.h"
#include "pkg/config/yaml/config.h"
#include "pkg/config/yaml/element.h"
#include "pkg/config/yaml/load.h"

namespace {

constexpr size_t kMaxKeySelectors = 4;
constexpr size_t kMaxLine = 64;

const char* kindName(yaml::Kind k) {
  switch (k) {
    case yaml::Kind::kText:
      return "string";
    case yaml::Kind::kBool:
      return "bool";
    case yaml::Kind::kUint:
      return "uint64";
    case yaml::Kind::kInt:
      return "int64";
    case yaml::Kind::kFloat:
      return "float64";
    case yaml::Kind::kWord:
      return "int";
    default:  // lists and byte strings
      return "slice";
  }
}

// The put as its contract states it: split at dots, skip empty keys, create
// absent or null mappings on the way, fail on anything else before the last
// key, replace the last key's value.
lib::Status modelPut(yaml::Element* root, std::string_view selector, const yaml::Value& value) {
  std::vector<std::string> keys;
  std::string key;
  for (char c : selector) {
    if (c != '.') {
      key.push_back(c);
    } else if (!key.empty()) {
      keys.push_back(std::move(key));
      key.clear();
    }
  }
  if (!key.empty()) keys.push_back(std::move(key));
  if (keys.empty()) return lib::Status::OK();

  yaml::Mapping node = root->map();
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    const yaml::Value* next = node.Find(keys[i]);
    if (next == nullptr || next->is_null()) break;
    if (next->read_kind() == yaml::Kind::kTime) {
      return lib::Status::Error("could not access struct field: property not found: " +
                                keys[i + 1]);
    }
    if (next->kind() != yaml::Kind::kMap) {
      return lib::Status::Error("cannot use property selector on non map/struct types: " +
                                std::string(kindName(next->read_kind())) +
                                ": property not found: " + keys[i + 1]);
    }
    node = next->map();
  }
  // The mapping under keys[0..i) (null when absent or null) with the rest
  // of the selector put into it; nodes are shared, so each is a new copy.
  std::function<yaml::Value(const yaml::Value&, size_t)> put = [&](const yaml::Value& m, size_t i) {
    if (i + 1 == keys.size()) return root->MapWith(m, keys[i], value);
    const yaml::Value* next = m.is_null() ? nullptr : m.map().Find(keys[i]);
    return root->MapWith(m, keys[i], put(next == nullptr ? yaml::Value() : *next, i + 1));
  };
  if (keys.size() == 1) {
    root->Set(keys[0], value);
  } else {
    const yaml::Value* top = root->Find(keys[0]);
    root->Set(keys[0], put(top == nullptr ? yaml::Value() : *top, 1));
  }
  return lib::Status::OK();
}

void checkPut(yaml::Config* config, std::string_view selector, const yaml::Value& value,
              bool as_array) {
  yaml::Element want = config->tree;
  lib::Status want_st = modelPut(&want, selector, value);
  const yaml::Element before = config->tree;
  lib::Status st = as_array ? config->SetParamAsArray(selector, value.seq()[0].text())
                            : config->SetParam(selector, value);
  if (st != want_st) {
    std::fprintf(stderr, "selector \"%s\": got \"%s\", want \"%s\"\n",
                 std::string(selector).c_str(), st.text().c_str(), want_st.text().c_str());
  }
  FUZZ_CHECK(st == want_st, "put result differs from the model");
  if (!st.ok()) FUZZ_CHECK(config->tree == before, "failed put changed the tree");
  FUZZ_CHECK(config->tree == want, "put tree differs from the model");
  fuzz::CheckMapping(config->tree.map());
}

// The first line of the input, when it is short and valid UTF-8: used as a
// selector and as the text that is put.
std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > kMaxLine || !fuzz::IsUtf8(line)) return "/tmp/printer";
  return std::string(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  yaml::Config config;
  config.filename = "config.yaml";
  if (!yaml::Load(text, &config.tree).ok()) return 0;

  const std::string line = firstLine(text);
  yaml::Value port = config.tree.Text(line);
  yaml::Value ports = config.tree.Seq({config.tree.Text(line)});

  // Selectors from the document's keys, as the document writes them: a
  // top-level key with a new key under it, and a path two levels down where
  // there is one. A selector is text, and never holds the mark of a typed
  // key (yaml::kTypedKey), which is no UTF-8.
  auto written = [](std::string_view key) {
    if (!key.empty() && key[0] == yaml::kTypedKey) key.remove_prefix(1);
    return std::string(key);
  };
  std::vector<std::string> selectors;
  for (const yaml::Entry& e : config.tree) {
    if (selectors.size() >= kMaxKeySelectors) break;
    std::string key = written(e.key());
    selectors.push_back(key + ".port");
    if (e.value.kind() == yaml::Kind::kMap && !e.value.map().empty()) {
      selectors.push_back(key + "." + written(e.value.map().entries().front().key()) + ".x");
    }
  }
  selectors.push_back(line);
  selectors.push_back("." + line + "..");

  checkPut(&config, "serial.port", port, false);
  checkPut(&config, "serial.additionalPorts", ports, true);
  for (const std::string& s : selectors) checkPut(&config, s, port, false);
  // A whole subtree of the document put elsewhere: the two places share its
  // nodes, and a later put on either leaves the other as it was.
  if (!config.tree.empty()) {
    const yaml::Value subtree = config.tree.entries().front().value;
    checkPut(&config, line + ".copy", subtree, false);
  }
  // The installer's puts again: the same value twice leaves the tree as the
  // first put did.
  checkPut(&config, "serial.port", port, false);
  checkPut(&config, "serial.additionalPorts", ports, true);

  fuzz::CheckRoundTrip(config.tree);
  return 0;
}
