// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/element.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/config/yaml/render.h"

// Allocations are counted while this is set, for the test of destruction.
// The replacements are never inlined: inlined into a caller, a delete shows
// the compiler a free() of what an operator new returned, which an optimised
// build reports as a mismatch.
static bool counting_allocations = false;
static size_t allocations = 0;

[[gnu::noinline]] void* operator new(size_t n) {
  if (counting_allocations) ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void* operator new[](size_t n) { return operator new(n); }
[[gnu::noinline]] void* operator new(size_t n, const std::nothrow_t&) noexcept {
  if (counting_allocations) ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
[[gnu::noinline]] void* operator new[](size_t n, const std::nothrow_t& t) noexcept {
  return operator new(n, t);
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace yaml {
namespace {

std::vector<std::string> Keys(const Element& m) {
  std::vector<std::string> keys;
  for (const Entry& e : m) keys.emplace_back(e.key());
  return keys;
}

Element Pairs(const std::vector<std::pair<std::string, uint64_t>>& pairs) {
  std::vector<Pair> entries;
  for (auto& [k, v] : pairs) entries.push_back(Pair{k, Value::Uint(v)});
  Element m;
  m.Assign(entries);
  return m;
}

TEST(ElementTest, AssignSortsByBytesAndLaterPairWins) {
  struct Case {
    std::vector<std::pair<std::string, uint64_t>> in;
    std::vector<std::string> keys;
    std::vector<uint64_t> values;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{{"b", 1}, {"A", 2}, {"_x", 3}, {"a", 4}}, {"A", "_x", "a", "b"}, {2, 3, 4, 1}},
      {{{"ab", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"z", 4}},
       {"a", "ab", "z", "\xc3\xa9"},
       {2, 1, 4, 3}},
      {{{"k", 1}, {"j", 2}, {"k", 3}, {"k", 4}}, {"j", "k"}, {2, 4}},
      // Keys of 255 bytes and more keep their length in another form.
      {{{std::string(300, 'b'), 1}, {"", 2}, {std::string(255, 'a'), 3}},
       {"", std::string(255, 'a'), std::string(300, 'b')},
       {2, 3, 1}},
  };
  for (const Case& c : cases) {
    Element m = Pairs(c.in);
    EXPECT_EQ(Keys(m), c.keys);
    std::vector<uint64_t> values;
    for (const Entry& e : m) values.push_back(e.value.as_uint());
    EXPECT_EQ(values, c.values);
  }
  // Past the size where insertion sort gives way to the library sort.
  std::vector<std::pair<std::string, uint64_t>> many;
  for (uint64_t i = 0; i < 40; ++i) many.emplace_back(std::string(1, char('z' - i % 20)), i);
  Element m = Pairs(many);
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(m.Find("z")->as_uint(), 20u);
  EXPECT_EQ(m.Find("g")->as_uint(), 39u);
}

TEST(ElementTest, SetKeepsOrderAndReplaces) {
  Element m = Pairs({{"b", 1}, {"d", 2}});
  m.Set("c", m.Text("new"));
  m.Set("a", Value::Null());
  m.Set("d", Value::Bool(true));
  for (uint64_t i = 0; i < 20; ++i) {  // grows
    std::string key = "e";
    key += std::to_string(i);
    m.Set(key, Value::Uint(i));
  }
  EXPECT_EQ(Keys(m).size(), 24u);
  EXPECT_EQ(Keys(m)[0], "a");
  EXPECT_EQ(Keys(m)[3], "d");
  EXPECT_EQ(Keys(m)[4], "e0");
  EXPECT_EQ(m.Find("c")->text(), "new");
  EXPECT_TRUE(m.Find("d")->as_bool());
  EXPECT_EQ(m.Find("e19")->as_uint(), 19u);
  EXPECT_EQ(m.Find("f"), nullptr);
}

// A changed copy of a mapping leaves the mapping itself as it was, so a node
// that several places share changes only where it is replaced.
TEST(ElementTest, MapWithLeavesTheOriginal) {
  Element doc;
  Value shared = doc.Map({{"b", Value::Uint(1)}, {"d", Value::Uint(2)}});
  doc.Set("x", shared);
  doc.Set("w", doc.MapWith(shared, "c", Value::Uint(3)));
  doc.Set("z", doc.MapWith(shared, "d", Value::Uint(4)));
  doc.Set("new", doc.MapWith(Value::Null(), "k", Value::Bool(false)));
  std::string out;
  ASSERT_TRUE(Render(doc, &out).ok());
  EXPECT_EQ(out,
            "new:\n  k: false\nw:\n  b: 1\n  c: 3\n  d: 2\nx:\n  b: 1\n  d: 2\nz:\n  b: 1\n"
            "  d: 4\n");
}

TEST(ElementTest, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Element pool;  // holds the cases' texts and containers
  struct Case {
    Value a, b;
    bool equal;
  };
  const Case cases[] = {
      {Value::Uint(5), Value::Int(5), true},
      {Value::Uint(5), Value::Word(5), true},
      {Value::Int(-1), Value::Word(-1), true},
      {Value::Uint(UINT64_MAX), Value::Int(-1), false},
      {Value::Uint(5), Value::Float(5), false},
      {Value::Float(nan), Value::Float(nan), true},
      {Value::Float(0.0), Value::Float(-0.0), false},
      {Value::Float(1.5), Value::Float(1.5), true},
      {pool.Text("5"), Value::Uint(5), false},
      {pool.Text("a"), pool.Bytes("a"), false},
      {pool.Text("ab"), pool.Text("ab"), true},
      {pool.Text("ab"), pool.Text("a"), false},
      {Value::Null(), pool.Text(""), false},
      {pool.Seq({}), pool.Map({}), false},
      {pool.Seq({}), pool.Seq({}, ListTag::kOmap), false},
      {pool.Time({1, 2, 3}), pool.Time({1, 2, 3}), true},
      {pool.Time({1, 2, 3}), pool.Time({1, 2, 0}), false},
      {pool.Map({{"a", Value::Uint(1)}}), pool.Map({{"a", Value::Uint(1)}}), true},
      {pool.Map({{"a", Value::Uint(1)}}), pool.Map({{"b", Value::Uint(1)}}), false},
      {pool.Map({{"a", Value::Uint(1)}}), pool.Map({{"a", Value::Uint(2)}}), false},
      {pool.Seq({pool.Text("x")}), pool.Seq({pool.Text("x")}), true},
      {pool.Seq({pool.Text("x")}), pool.Seq({pool.Text("y")}), false},
  };
  for (const Case& c : cases) {
    std::string a, b;
    Element ea, eb;
    ea.Set("v", c.a);
    eb.Set("v", c.b);
    EXPECT_EQ(ea == eb, c.equal) << (Render(ea, &a).ok() ? a : "")
                                 << (Render(eb, &b).ok() ? b : "");
  }
}

// An accessor of another kind than the value's stops a build with
// assertions (Debug, the sanitizer build) instead of reading the wrong
// member. Builds without assertions leave the check, and this test, out.
#ifndef NDEBUG
TEST(ElementTest, AccessorOfAnotherKindIsCaught) {
  // Fork only: the threadsafe style starts the test program anew, which a
  // cross build's tests, run under the emulator, cannot do.
  GTEST_FLAG_SET(death_test_style, "fast");
  Element pool;
  const Value text = pool.Text("x");
  const Value bytes = pool.Bytes("x");
  const Value number = Value::Uint(1);
  EXPECT_DEATH((void)text.as_uint(), "kind");
  EXPECT_DEATH((void)bytes.text(), "kind");
  EXPECT_DEATH((void)text.bytes(), "kind");
  EXPECT_DEATH((void)number.as_int(), "kind");
  EXPECT_DEATH((void)number.map(), "kind");
  EXPECT_EQ(text.text(), "x");
  EXPECT_EQ(number.as_uint(), 1u);
}
#endif

// A copy has an arena of its own: changing it or destroying the original
// leaves the other whole (the sanitizer build sees a read of freed memory).
TEST(ElementTest, CopiesAreIndependent) {
  auto original = std::make_unique<Element>();
  Element& o = *original;
  o.Set("l", o.Seq({o.Map({{"port", Value::Uint(1)}}), o.Text("x")}));
  o.Set("t", o.Time({5, 6, 0}));
  Element copy = o;
  EXPECT_EQ(copy, o);
  Value l = *copy.Find("l");
  copy.Set("l",
           copy.Seq({copy.MapWith(l.seq()[0], "port", Value::Uint(2)), l.seq()[1], Value::Null()}));
  EXPECT_EQ(o.Find("l")->seq().size(), 2u);
  EXPECT_EQ(o.Find("l")->seq()[0].map().Find("port")->as_uint(), 1u);
  EXPECT_FALSE(copy == o);
  original.reset();
  std::string out;
  ASSERT_TRUE(Render(copy, &out).ok());
  EXPECT_EQ(out, "l:\n- port: 2\n- x\n- null\nt: !!timestamp 1970-01-01T00:00:05.000000006Z\n");
}

// A kept scalar's text lives in the arena, and a copy takes it along.
TEST(ElementTest, CopiesKeepKeptScalars) {
  auto original = std::make_unique<Element>();
  Element& o = *original;
  o.Set("a", o.Kept("on", Kind::kText));
  o.Set("b", o.Seq({o.Kept("!!int 0x10", Kind::kWord)}));
  Element copy = o;
  EXPECT_EQ(copy, o);
  EXPECT_FALSE(copy == Element());
  original.reset();
  EXPECT_EQ(copy.Find("a")->read_kind(), Kind::kText);
  std::string out;
  ASSERT_TRUE(Render(copy, &out).ok());
  EXPECT_EQ(out, "a: on\nb:\n- !!int 0x10\n");
}

TEST(ElementTest, SetFromOwnSubtree) {
  Element m;
  m.Set("v", m.Seq({m.Seq({m.Text("inner")})}));
  m.Set("v", m.Find("v")->seq()[0]);
  ASSERT_EQ(m.Find("v")->kind(), Kind::kSeq);
  EXPECT_EQ(m.Find("v")->seq()[0].text(), "inner");
  m.Set("v", m.Find("v")->seq()[0]);
  EXPECT_EQ(m.Find("v")->text(), "inner");
}

// Trees far deeper than any loaded document (puts and hand-built trees can
// make them) are copied, compared, rendered and destroyed without
// recursing per level.
TEST(ElementTest, DeepTreesNeedNoDeepStack) {
  constexpr int kDepth = 100000;
  Element doc;
  Value seq = doc.Text("leaf");
  Value map = doc.Text("leaf");
  for (int i = 0; i < kDepth; ++i) {
    seq = doc.Seq({seq});
    map = doc.Map({{"k", map}});
  }
  doc.Set("a", seq);
  doc.Set("m", map);
  Element copy = doc;
  EXPECT_EQ(copy, doc);
  Element root;
  root.Set("a", *copy.Find("a"));
  std::string out;
  ASSERT_TRUE(Render(root, &out).ok());
  EXPECT_EQ(out.size(), 3 + 2 * kDepth + 5u);  // "a:\n", the dashes, "leaf\n"
}

// Copies of every short length and of long ones, one after the other in
// one arena: each must hold its own bytes and leave the copy before it as
// it was. Each source is an allocation of its exact size, so that a
// sanitized build sees any read past its end.
TEST(ElementTest, CopiesOfEveryLength) {
  Arena arena;
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 40; ++n) texts.push_back(std::string(n, 'a'));
  texts.push_back(std::string(254, 'b'));
  texts.push_back(std::string(255, 'c'));
  texts.push_back(std::string(1000, 'd'));
  for (size_t t = 0; t < texts.size(); ++t) {
    for (size_t i = 0; i < texts[t].size(); ++i)
      texts[t][i] = static_cast<char>('!' + (i + t) % 90);
  }
  std::vector<std::string_view> copies;
  std::vector<const char*> keys;
  for (const std::string& text : texts) {
    auto source = std::make_unique<char[]>(text.size());
    std::memcpy(source.get(), text.data(), text.size());
    std::string_view from(source.get(), text.size());
    copies.push_back(arena.Copy(from));
    keys.push_back(arena.CopyKey(from));
  }
  for (size_t t = 0; t < texts.size(); ++t) {
    EXPECT_EQ(copies[t], texts[t]) << texts[t].size();
    Entry entry{keys[t], Value()};
    EXPECT_EQ(entry.key(), texts[t]) << texts[t].size();
  }
}

// Destruction runs where nothing may fail (destructors, noexcept moves):
// however deep and wide the tree, freeing it asks for no memory.
TEST(ElementTest, DestructionAllocatesNothing) {
  constexpr int kDepth = 20000;
  auto v = std::make_unique<Element>();
  Element& doc = *v;
  Value node = doc.Text("leaf");
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      node = doc.Seq({doc.Text("before"), node, doc.Seq({}), Value::Uint(7)});
    } else {
      node = doc.Map({{"a", doc.Map({})}, {"b", node}, {"c", doc.Seq({doc.Text("x")})}});
    }
  }
  doc.Set("deep", node);
  doc.Set("wide", doc.Seq(std::vector<Value>(100000, doc.Text(std::string(100, 'w')))));
  auto copy = std::make_unique<Element>(doc);
  allocations = 0;
  counting_allocations = true;
  *v = Element();
  copy.reset();
  counting_allocations = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(v->empty());
}

}  // namespace
}  // namespace yaml
