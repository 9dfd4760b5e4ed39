// SPDX-License-Identifier: GPL-3.0-or-later
// Round trips over generated documents: whatever the writer produces must
// load back to an equal tree, and writing that again must give the same
// bytes. The documents come from a seeded generator, in two ways: trees
// rendered directly, and the same kind of trees emitted by libyaml's emitter
// in randomly chosen styles (flow and block, every quoting and block style,
// anchors and aliases), so that the first load reads text not of our making.
#include <yaml.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/config/yaml/load.h"
#include "pkg/config/yaml/render.h"
#include "pkg/config/yaml/scalar.h"

namespace yaml {
namespace {

// Pieces of text that sit at the edges of the quoting rules.
const char* const kAtoms[] = {
    "a",      "port",   "0",      "7",    "-",    " ",     "\t",  "\n", "\r\n", ":",   ": ",  "#",
    "?",      "'",      "\"",     "\\",   "{",    "}",     "[",   "]",  ",",    "&",   "*",   "!",
    "|",      ">",      "%",      "@",    "`",    ".",     "e",   "x",  "_",    "+",   "~",   "é",
    "\u2028", "\u0085", "\ufeff", "\x01", "\x7f", "null",  "yes", "No", "true", "---", "...", "<<",
    "=",      "0x",     "0o7",    "1.5",  "😀",    "12:30", "- ",  "? ", ".inf", "1e3", "1_0", "",
};

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  // A tree of mappings, lists and scalars, at most a few levels deep.
  Element Root() {
    Element root;
    doc_ = &root;
    int n = Below(5);
    for (int i = 0; i < n; ++i) root.Set(Text(), Node(0));
    doc_ = nullptr;
    return root;
  }

  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  std::string Text() {
    std::string s;
    int n = Below(5);
    for (int i = 0; i < n; ++i) s += kAtoms[Below(sizeof kAtoms / sizeof kAtoms[0])];
    return s;
  }

  Value Scalar() {
    switch (Below(8)) {
      case 0:
        return Value::Null();
      case 1:
        return Value::Bool(Below(2) == 1);
      case 2:
        return Value::Uint(rng_() % 100000);
      case 3:
        return Value::Int(-static_cast<int64_t>(rng_() % 100000));
      case 4: {
        const double specials[] = {0.0,
                                   -0.0,
                                   3.0,
                                   1e6,
                                   1e-5,
                                   0.1,
                                   1234567.25,
                                   std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity()};
        if (Below(2)) return Value::Float(specials[Below(9)]);
        return Value::Float(std::ldexp(static_cast<double>(rng_()), Below(80) - 60));
      }
      default:
        return doc_->Text(Text());
    }
  }

  Value Node(int depth) {
    int r = Below(10);
    if (depth >= 4 || r < 5) return Scalar();
    if (r < 7) {
      std::vector<Value> l;
      int n = Below(4);
      for (int i = 0; i < n; ++i) l.push_back(Node(depth + 1));
      return doc_->Seq(l);
    }
    return Map(depth + 1);
  }

  Value Map(int depth) {
    Value m = doc_->Map({});
    int n = Below(5);
    for (int i = 0; i < n; ++i) m = doc_->MapWith(m, Text(), Node(depth));
    return m;
  }

 private:
  std::mt19937 rng_;
  Element* doc_ = nullptr;  // where Root builds
};

// Emits a tree with libyaml, choosing styles at random.
class Emitter {
 public:
  explicit Emitter(Generator* g) : g_(g) {
    yaml_emitter_initialize(&emitter_);
    yaml_emitter_set_output(&emitter_, &Emitter::Write, &out_);
    yaml_emitter_set_unicode(&emitter_, 1);
    yaml_emitter_set_width(&emitter_, 10 + g_->Below(80));
  }
  ~Emitter() { yaml_emitter_delete(&emitter_); }

  // False when the emitter refused the tree.
  bool Emit(const Element& root, std::string* out) {
    yaml_event_t e;
    yaml_stream_start_event_initialize(&e, YAML_UTF8_ENCODING);
    if (!Put(&e)) return false;
    yaml_document_start_event_initialize(&e, nullptr, nullptr, nullptr, g_->Below(2));
    if (!Put(&e) || !Mapping(root.map(), 0)) return false;
    yaml_document_end_event_initialize(&e, 1);
    if (!Put(&e)) return false;
    yaml_stream_end_event_initialize(&e);
    if (!Put(&e)) return false;
    *out = out_;
    return true;
  }

 private:
  static int Write(void* data, unsigned char* buffer, size_t size) {
    static_cast<std::string*>(data)->append(reinterpret_cast<char*>(buffer), size);
    return 1;
  }

  bool Put(yaml_event_t* e) { return yaml_emitter_emit(&emitter_, e) == 1; }

  bool Scalar(std::string_view text, bool is_text) {
    static const yaml_scalar_style_t kStyles[] = {
        YAML_ANY_SCALAR_STYLE,           YAML_PLAIN_SCALAR_STYLE,   YAML_SINGLE_QUOTED_SCALAR_STYLE,
        YAML_DOUBLE_QUOTED_SCALAR_STYLE, YAML_LITERAL_SCALAR_STYLE, YAML_FOLDED_SCALAR_STYLE,
    };
    // Non-text values only go out plain, so that they keep their kind.
    yaml_scalar_style_t style = is_text ? kStyles[g_->Below(6)] : YAML_PLAIN_SCALAR_STYLE;
    // The emitter would write the text "<<" plain, as a merge key.
    if (text == "<<") style = YAML_SINGLE_QUOTED_SCALAR_STYLE;
    yaml_event_t e;
    yaml_scalar_event_initialize(&e, nullptr, nullptr,
                                 reinterpret_cast<yaml_char_t*>(const_cast<char*>(text.data())),
                                 static_cast<int>(text.size()), 1, 1, style);
    return Put(&e);
  }

  bool Node(const Value& v, int depth) {
    std::string text;
    switch (v.kind()) {
      case Kind::kSeq: {
        yaml_event_t e;
        yaml_sequence_start_event_initialize(
            &e, nullptr, nullptr, 1,
            g_->Below(2) ? YAML_FLOW_SEQUENCE_STYLE : YAML_BLOCK_SEQUENCE_STYLE);
        if (!Put(&e)) return false;
        for (const Value& item : v.seq())
          if (!Node(item, depth + 1)) return false;
        yaml_sequence_end_event_initialize(&e);
        return Put(&e);
      }
      case Kind::kMap:
        return Mapping(v.map(), depth + 1);
      case Kind::kText:
        return Scalar(v.text(), true);
      default:
        AppendScalarText(v, &text);
        if (v.kind() == Kind::kUint && g_->Below(3) == 0) {
          // The same number in another notation.
          char buf[32];
          snprintf(buf, sizeof buf, g_->Below(2) ? "0x%llx" : "0o%llo",
                   static_cast<unsigned long long>(v.as_uint()));
          text = buf;
        }
        if (v.kind() == Kind::kNull && g_->Below(2)) {
          text.clear();
          if (g_->Below(2)) text.push_back('~');
        }
        return Scalar(text, false);
    }
  }

  bool Mapping(yaml::Mapping m, int depth) {
    yaml_event_t e;
    bool flow = depth > 0 && g_->Below(2);
    yaml_mapping_start_event_initialize(&e, nullptr, nullptr, 1,
                                        flow ? YAML_FLOW_MAPPING_STYLE : YAML_BLOCK_MAPPING_STYLE);
    if (!Put(&e)) return false;
    std::string anchor_text;
    for (const Entry& entry : m) {
      if (!Scalar(entry.key(), true)) return false;
      if (depth == 0 && !anchor_text.empty() && g_->Below(4) == 0) {
        // An alias of an earlier root value.
        yaml_alias_event_initialize(&e, reinterpret_cast<yaml_char_t*>(anchor_text.data()));
        if (!Put(&e)) return false;
        continue;
      }
      if (depth == 0 && anchor_text.empty() && entry.value.kind() == Kind::kMap) {
        // Anchor the first mapping value, written plainly.
        char name[16];
        snprintf(name, sizeof name, "a%d", g_->Below(100));
        anchor_text = name;
        yaml_mapping_start_event_initialize(&e, reinterpret_cast<yaml_char_t*>(anchor_text.data()),
                                            nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
        if (!Put(&e)) return false;
        for (const Entry& inner : entry.value.map()) {
          if (!Scalar(inner.key(), true) || !Node(inner.value, depth + 2)) return false;
        }
        yaml_mapping_end_event_initialize(&e);
        if (!Put(&e)) return false;
        continue;
      }
      if (!Node(entry.value, depth)) return false;
    }
    yaml_mapping_end_event_initialize(&e);
    return Put(&e);
  }

  Generator* g_;
  yaml_emitter_t emitter_;
  std::string out_;
};

std::string SeedName(uint32_t seed) {
  std::string name = "seed ";
  name += std::to_string(seed);
  return name;
}

// Writes tree, loads it back and writes again.
void ExpectStable(const Element& tree, const std::string& what) {
  std::string first;
  ASSERT_TRUE(Render(tree, &first).ok());
  Element back;
  lib::Status st = Load(first, &back);
  ASSERT_TRUE(st.ok()) << what << "\nwritten:\n" << first << "\nerror: " << st.text();
  EXPECT_TRUE(back == tree) << what << "\nwritten:\n" << first;
  std::string second;
  ASSERT_TRUE(Render(back, &second).ok());
  EXPECT_EQ(second, first) << what;
}

TEST(RoundTripTest, GeneratedTreesReadBackEqual) {
  for (uint32_t seed = 1; seed <= 500; ++seed) {
    Generator g(seed);
    ExpectStable(g.Root(), SeedName(seed));
    if (HasFailure()) return;
  }
}

TEST(RoundTripTest, EmittedDocumentsSettleAfterOneSave) {
  int loaded = 0;
  for (uint32_t seed = 1; seed <= 500; ++seed) {
    Generator g(seed);
    Element source = g.Root();
    std::string doc;
    if (!Emitter(&g).Emit(source, &doc)) continue;
    Element tree;
    lib::Status st = Load(doc, &tree);
    ASSERT_TRUE(st.ok()) << "seed " << seed << "\n" << doc << "\nerror: " << st.text();
    ++loaded;
    ExpectStable(tree, SeedName(seed) + "\ndocument:\n" + doc);
    if (HasFailure()) return;
  }
  // The generator must not have had most documents refused.
  EXPECT_GT(loaded, 450);
}

}  // namespace
}  // namespace yaml
