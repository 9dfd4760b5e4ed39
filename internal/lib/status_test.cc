// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/status.h"

#include <gtest/gtest.h>

namespace lib {
namespace {

TEST(StatusTest, SuccessIsItsOwnStateAndNoTextPassesAsIt) {
  struct Case {
    Status status;
    bool ok;
    const char* text;
  } cases[] = {
      {Status(), true, ""},
      {Status::OK(), true, ""},
      {Status::Error("open /x: no such file or directory"), false,
       "open /x: no such file or directory"},
      // An error whose text got lost on the way is still an error.
      {Status::Error(""), false, "unknown error"},
      {Status::Error(std::string()), false, "unknown error"},
      {Status::Error(" "), false, " "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ok(), c.ok) << c.text;
    EXPECT_EQ(c.status.text(), c.text);
  }
}

TEST(StatusTest, EqualityTellsSuccessFromEveryError) {
  EXPECT_EQ(Status(), Status::OK());
  EXPECT_EQ(Status::Error("a"), Status::Error("a"));
  EXPECT_EQ(Status::Error(""), Status::Error("unknown error"));
  EXPECT_FALSE(Status::Error("") == Status::OK());
  EXPECT_FALSE(Status::Error("a") == Status::Error("b"));
}

}  // namespace
}  // namespace lib
