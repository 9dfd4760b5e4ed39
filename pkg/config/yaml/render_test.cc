// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/render.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pkg/config/yaml/load.h"

namespace yaml {
namespace {

std::string Write(const Element& root) {
  std::string out = "stale";
  EXPECT_TRUE(Render(root, &out).ok());
  return out;
}

Element OneText(std::string_view key, std::string_view text) {
  Element m;
  m.Set(key, m.Text(text));
  return m;
}

TEST(RenderTest, EmptyRoot) { EXPECT_EQ(Write(Element()), "{}\n"); }

// Kinds that only tags produce.
TEST(RenderTest, TaggedKinds) {
  Element m;
  m.Set("bytes", m.Bytes(std::string_view("\x00\x7f\xff", 3)));
  m.Set("empty", m.Bytes(""));
  m.Set("time", m.Time({1008385183, 100000000, -18000}));
  m.Set("utc", m.Time({0, 0, 0}));
  m.Set("word", Value::Word(-12));
  EXPECT_EQ(Write(m),
            "bytes:\n- 0\n- 127\n- 255\nempty: []\ntime: !!timestamp 2001-12-14T21:59:43.1-05:00\n"
            "utc: !!timestamp 1970-01-01T00:00:00Z\nword: -12\n");
}

TEST(RenderTest, BytesInsideLists) {
  Element m;
  Value inner = m.Map({{"b", m.Bytes("B")}});
  m.Set("l", m.Seq({m.Bytes("A"), inner}));
  EXPECT_EQ(Write(m), "l:\n- - 65\n- b:\n  - 66\n");
}

// Text that only a put or a hand-built tree can hold.
TEST(RenderTest, TextOutsideWhatALoadGives) {
  const std::pair<std::string, const char*> cases[] = {
      {std::string("a\0b", 3), "v: \"a\\x00b\"\n"}, {"\x1b[0m", "v: \"\\x1b[0m\"\n"},
      {"bad \xff byte", "v: \"bad \\xff byte\"\n"}, {"\xc3", "v: \"\\xc3\"\n"},
      {"\xed\xa0\x80", "v: \"\\xed\\xa0\\x80\"\n"}, {"x\ry", "v: \"x\\ry\"\n"},
      {"\xef\xbf\xbe", "v: \"\\ufffe\"\n"},         {"a\xe2\x80\xa9", "v: \"a\\u2029\"\n"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Write(OneText("v", text)), want);
}

TEST(RenderTest, LongKeysUseTheExplicitForm) {
  std::string key(1001, 'k');
  Element m;
  Value inner = m.Map({{key, Value::Uint(1)}});
  m.Set(key, inner);
  m.Set(key + "l", m.Seq({inner}));
  m.Set(key + "s", m.Text("v"));
  m.Set(std::string(1000, 'k'), m.Text("short enough"));
  std::string out = Write(m);
  EXPECT_EQ(out, std::string(1000, 'k') + ": short enough\n" + "? " + key + "\n:\n  ? " + key +
                     "\n  : 1\n" + "? " + key + "l\n:\n- ? " + key + "\n  : 1\n" + "? " + key +
                     "s\n: v\n");
  Element back;
  ASSERT_TRUE(Load(out, &back).ok());
  EXPECT_EQ(back, m);
}

// A quoted key's length is that of its quoted form, escapes included.
TEST(RenderTest, QuotedKeysAtTheExplicitFormsLimit) {
  // The keys are a lead and a run of k; each is built by appending, as GCC 12
  // at -O2 takes "text" + std::string(...) for an overlapping copy
  // (-Wrestrict) and warnings are errors.
  auto text = [](const char* lead, size_t ks, const char* tail = "") {
    std::string s = lead;
    s.append(ks, 'k');
    s.append(tail);
    return s;
  };
  const struct {
    std::string key;
    std::string want;
  } cases[] = {
      {text("#", 997), text("\"#", 997, "\": v\n")},
      {text("#", 998), text("? \"#", 998, "\"\n: v\n")},
      {text("\t", 996), text("\"\\t", 996, "\": v\n")},
      {text("\t", 997), text("? \"\\t", 997, "\"\n: v\n")},
      {text("#", 1500), text("? \"#", 1500, "\"\n: v\n")},
  };
  for (const auto& c : cases) {
    std::string out = Write(OneText(c.key, "v"));
    EXPECT_EQ(out, c.want) << c.key.size();
    Element back;
    ASSERT_TRUE(Load(out, &back).ok());
    EXPECT_EQ(back, OneText(c.key, "v"));
  }
}

// The text is made in pieces of a fixed size: texts, quoted texts, blocks
// and indentation that reach over a piece's end come out whole, and the
// sink gets the same bytes in pieces no larger than kRenderChunk.
TEST(RenderTest, TextsLongerThanAPiece) {
  std::string plain(kRenderChunk + 10, 'p');
  std::string quoted = "#" + std::string(kRenderChunk, 'q');
  std::string block = std::string(kRenderChunk, 'b') + "\n" + std::string(kRenderChunk, 'c');
  Element m;
  m.Set("a", m.Text(plain));
  m.Set("b", m.Text(quoted));
  m.Set("c", m.Text(block));
  // Twenty mappings below d: the innermost key after 40 blanks.
  Value deep = m.Text("end");
  for (int i = 0; i < 20; ++i) deep = m.Map({{"k", deep}});
  m.Set("d", deep);
  std::string want = "a: " + plain + "\nb: \"" + quoted + "\"\nc: |-\n  " +
                     std::string(kRenderChunk, 'b') + "\n  " + std::string(kRenderChunk, 'c') +
                     "\nd:\n";
  for (size_t i = 1; i <= 20; ++i)
    want += std::string(2 * i, ' ') + "k:" + (i < 20 ? "\n" : " end\n");
  EXPECT_EQ(Write(m), want);

  std::string joined;
  size_t pieces = 0;
  ASSERT_TRUE(Render(m, [&](std::string_view piece) {
                EXPECT_LE(piece.size(), kRenderChunk);
                EXPECT_FALSE(piece.empty());
                joined.append(piece);
                ++pieces;
              }).ok());
  EXPECT_EQ(joined, want);
  EXPECT_GE(pieces, 4u);
}

TEST(RenderTest, ReplacesOutputKeepingCapacity) {
  std::string out(1 << 16, 'x');
  size_t capacity = out.capacity();
  Element m;
  m.Set("a", Value::Null());
  ASSERT_TRUE(Render(m, &out).ok());
  EXPECT_EQ(out, "a: null\n");
  EXPECT_EQ(out.capacity(), capacity);
}

}  // namespace
}  // namespace yaml
