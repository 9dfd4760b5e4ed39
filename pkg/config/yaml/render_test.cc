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
