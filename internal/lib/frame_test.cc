// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/frame.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(FieldsTest, SplitsOnlyWhatAppendFieldMade) {
  std::string made;
  AppendField(&made, "");
  AppendField(&made, std::string("a:\0b", 4));
  std::vector<std::string> f;
  ASSERT_TRUE(SplitFields(made, {0, 4}, &f));
  EXPECT_EQ(f, (std::vector<std::string>{"", std::string("a:\0b", 4)}));
  EXPECT_EQ(made, std::string("0:4:a:\0b", 8));
  struct Case {
    const char* name;
    std::string answer;
    std::vector<size_t> max;
  } refused[] = {
      {"a field too long", "3:abc", {2}},
      {"fewer fields", "1:a", {1, 1}},
      {"bytes after the last field", "1:ab", {1}},
      {"a length past the end", "5:ab", {10}},
      {"no length", ":ab", {10}},
      {"a sign", "+1:a", {10}},
      {"a length that overflows", "99999999999999999999:a", {SIZE_MAX}},
      {"no colon", "1a", {10}},
      {"a length that wraps past 2^64 to 1", "18446744073709551617:a", {SIZE_MAX}},
      {"a length past the end, another field after it", "9:ab1:c", {10, 10}},
  };
  for (const Case& c : refused) {
    f = {"stale"};
    EXPECT_FALSE(SplitFields(c.answer, c.max, &f)) << c.name;
    EXPECT_TRUE(f.empty()) << c.name;
  }
}

}  // namespace
}  // namespace lib
