#include "pkg/installer/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/testutil/tempdir.h"

namespace installer {
namespace {

TEST(УстановитьПутьTest, UnknownPathIsRefused) {
  EXPECT_EQ(УстановитьПуть("/home/pi/other").text(), "unknown file: /home/pi/other");
  EXPECT_EQ(УстановитьПуть("/home/pi/").text(), "unknown file: /home/pi/");
}

TEST(SetOwnerAndModeTest, RefusesLinksAndChangesNothingThroughThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  testutil::TempDir dir;
  ASSERT_TRUE(dir.status().ok());
  std::string target = dir.Path("target");
  std::ofstream(target) << "secret";
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(dir.Path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir.Path("d").c_str(), dir.Path("dlink").c_str()), 0);

  struct Case {
    const char* name;
    bool directory;
    const char* want;
  } cases[] = {
      {"link", false, "chown %s: too many levels of symbolic links"},
      {"dlink", true, "chown %s: too many levels of symbolic links"},
      {"target", true, "chown %s: not a directory"},
      {"missing", false, "chown %s: no such file or directory"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Path(c.name);
    std::string want = c.want;
    want.replace(want.find("%s"), 2, path);
    EXPECT_EQ(
        SetOwnerAndMode(AT_FDCWD, path.c_str(), path, 1000, 1000, 0777, false, c.directory).text(),
        want);
  }
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(dir.Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Followed on request, and applied to the entry itself otherwise.
  ASSERT_TRUE(SetOwnerAndMode(AT_FDCWD, dir.Path("dlink").c_str(), dir.Path("dlink"), 1000, 1001,
                              0751, true, true)
                  .ok());
  ASSERT_EQ(stat(dir.Path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1001u);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
}

}  // namespace
}  // namespace installer
