// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/installer_internal.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace installer {
namespace {

// Paths without a table row run no action, so AT_FDCWD can serve as home here.
TEST(УстановитьПутьTest, UnknownPathIsRefused) {
  EXPECT_EQ(УстановитьПуть(AT_FDCWD, "/home/pi/other").text(), "unknown file: /home/pi/other");
  // Matching is exact, so the bare directory is refused too.
  EXPECT_EQ(УстановитьПуть(AT_FDCWD, "/home/pi/").text(), "unknown file: /home/pi/");
}

}  // namespace
}  // namespace installer
