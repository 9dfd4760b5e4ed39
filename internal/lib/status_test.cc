// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/status.h"

#include <errno.h>

#include <gtest/gtest.h>

namespace lib {
namespace {

// Checks that an error stays an error whatever its text, that equality looks at state and text
// together, and that SysError joins operation, path and system message. The cases share no state
// and touch no files, as the errno values are passed in as constants.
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
  // Both sides end up with the same stored text, so an error made without words equals one spelled
  // out.
  EXPECT_EQ(Status::Error(""), Status::Error("unknown error"));
  EXPECT_FALSE(Status::Error("") == Status::OK());
  EXPECT_FALSE(Status::Error("a") == Status::Error("b"));
}

TEST(SysErrorTest, FormsPlatformText) {
  EXPECT_EQ(SysError("open", "/x", ENOENT).text(), "open /x: no such file or directory");
  EXPECT_EQ(SysError("mkdir", "/home/pi/printer", ENOTDIR).text(),
            "mkdir /home/pi/printer: not a directory");
  EXPECT_EQ(SysError("chown", "/a", ELOOP).text(), "chown /a: too many levels of symbolic links");
  EXPECT_EQ(SysError("write", "/b", ENOSPC).text(), "write /b: no space left on device");
  EXPECT_TRUE(Status::OK().ok());
  EXPECT_EQ(Status().text(), "");
}

}  // namespace
}  // namespace lib
