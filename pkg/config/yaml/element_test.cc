// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/element.h"

#include <cstdlib>
#include <limits>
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
  for (const Entry& e : m) keys.push_back(e.key);
  return keys;
}

Element Pairs(std::vector<std::pair<std::string, uint64_t>> pairs) {
  std::vector<Entry> entries;
  for (auto& [k, v] : pairs) entries.push_back(Entry{k, Value::Uint(v)});
  return Element::FromPairs(std::move(entries));
}

TEST(ElementTest, FromPairsSortsByBytesAndLaterPairWins) {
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
  m.Set("c", Value::Text("new"));
  m.Set("a", Value::Null());
  m.Set("d", Value::Bool(true));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(m.Find("d")->as_bool());
  EXPECT_EQ(m.Find("e"), nullptr);
}

TEST(ElementTest, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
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
      {Value::Text("5"), Value::Uint(5), false},
      {Value::Text("a"), Value::Bytes("a"), false},
      {Value::Null(), Value::Text(""), false},
      {Value::Seq({}), Value::Map(Element()), false},
      {Value::Time({1, 2, 3}), Value::Time({1, 2, 3}), true},
      {Value::Time({1, 2, 3}), Value::Time({1, 2, 0}), false},
      {Value::Map(Pairs({{"a", 1}})), Value::Map(Pairs({{"a", 1}})), true},
      {Value::Map(Pairs({{"a", 1}})), Value::Map(Pairs({{"b", 1}})), false},
      {Value::Map(Pairs({{"a", 1}})), Value::Map(Pairs({{"a", 2}})), false},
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
  const Value text = Value::Text("x");
  const Value bytes = Value::Bytes("x");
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

TEST(ElementTest, CopiesAreIndependent) {
  Element inner = Pairs({{"port", 1}});
  List l;
  l.push_back(Value::Map(inner));
  l.push_back(Value::Text("x"));
  Value original = Value::Seq(std::move(l));
  Value copy = original;
  EXPECT_EQ(copy, original);
  copy.mutable_seq()[0].mutable_map().Set("port", Value::Uint(2));
  copy.mutable_seq().push_back(Value::Null());
  EXPECT_EQ(original.seq().size(), 2u);
  EXPECT_EQ(original.seq()[0].map().Find("port")->as_uint(), 1u);
  EXPECT_FALSE(copy == original);
}

TEST(ElementTest, AssignmentFromOwnSubtree) {
  List l;
  l.push_back(Value::Seq({Value::Text("inner")}));
  Value v = Value::Seq(std::move(l));
  v = std::move(v.mutable_seq()[0]);
  ASSERT_EQ(v.kind(), Kind::kSeq);
  EXPECT_EQ(v.seq()[0].text(), "inner");
  v = v.seq()[0];  // copy from inside
  EXPECT_EQ(v.text(), "inner");
}

// Trees far deeper than any loaded document (puts and hand-built trees can
// make them) are copied, compared, rendered and destroyed without
// recursing per level.
TEST(ElementTest, DeepTreesNeedNoDeepStack) {
  constexpr int kDepth = 100000;
  Value seq = Value::Text("leaf");
  Value map = Value::Text("leaf");
  for (int i = 0; i < kDepth; ++i) {
    List l;
    l.push_back(std::move(seq));
    seq = Value::Seq(std::move(l));
    Element m;
    m.Set("k", std::move(map));
    map = Value::Map(std::move(m));
  }
  Value seq_copy = seq;
  Value map_copy = map;
  EXPECT_EQ(seq_copy, seq);
  EXPECT_EQ(map_copy, map);
  Element root;
  root.Set("a", std::move(seq_copy));
  std::string out;
  ASSERT_TRUE(Render(root, &out).ok());
  EXPECT_EQ(out.size(), 3 + 2 * kDepth + 5u);  // "a:\n", the dashes, "leaf\n"
}

// Destruction runs where nothing may fail (destructors, noexcept moves):
// however deep and wide the tree, freeing it asks for no memory.
TEST(ElementTest, DestructionAllocatesNothing) {
  constexpr int kDepth = 20000;
  Value v = Value::Text("leaf");
  for (int i = 0; i < kDepth; ++i) {
    if (i % 2 == 0) {
      List l;
      l.push_back(Value::Text("before"));
      l.push_back(std::move(v));
      l.push_back(Value::Seq({}));
      l.push_back(Value::Uint(7));
      v = Value::Seq(std::move(l));
    } else {
      Element m;
      m.Set("a", Value::Map(Element()));
      m.Set("b", std::move(v));
      List inner;
      inner.push_back(Value::Text("x"));
      m.Set("c", Value::Seq(std::move(inner)));
      v = Value::Map(std::move(m));
    }
  }
  Value copy = v;
  allocations = 0;
  counting_allocations = true;
  v = Value();
  { Value gone(std::move(copy)); }
  counting_allocations = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_TRUE(v.is_null());
}

}  // namespace
}  // namespace yaml
