// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/global.h"

#include <gtest/gtest.h>

#include "pkg/config/config.h"

namespace config {
namespace {

// What the two files hold depends on the machine; Init must still leave a
// record for them in GlobalConfig.
TEST(ConfigInit, FillsGlobalConfigFromTheFixedFiles) {
  GlobalConfig.reset();
  EXPECT_TRUE(Init().ok());
  ASSERT_NE(GlobalConfig, nullptr);
  EXPECT_EQ(GlobalConfig->global_filename, "/etc/config");
  EXPECT_EQ(GlobalConfig->filename, "/home/pi/karvelon.cfg");
  EXPECT_FALSE(GlobalConfig->BackendPort.empty());
  EXPECT_FALSE(GlobalConfig->ConfigsHome.empty());
}

}  // namespace
}  // namespace config
