// SPDX-License-Identifier: GPL-3.0-or-later
#include <errno.h>

#include <gtest/gtest.h>

#include "internal/lib/status.h"

namespace lib {
namespace {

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
