// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/lib/file.h"
#include "internal/pichild/pichild.h"
#include "internal/testutil/tempdir.h"
#include "pkg/config/config_internal.h"

namespace config {
namespace {

// Checks how the two settings files become a record, from single lines of text up to reading as
// another user. Most tests go through Files, which writes the files and runs NewConfig at once, so
// a test only looks at the resulting record and status. One test calls the two readings directly
// on a record it filled itself, and the last one hands NewConfig a child process as the reader.
// NewConfig also replaces the process-wide GlobalConfig each time, so a test may compare that only
// with its own latest record.
constexpr char kPort[] = "/home/pi/.klippy/pty";
// Both defaults are spelled out here instead of taken from config.h, so a changed default there
// makes these tests fail.
constexpr char kHome[] = "/home/pi/.setup/cfg";

// The product file read in the test's own process, with its own rights:
// the work of pi's child, without the child.
lib::Status ReadHere(const std::string& path, pichild::ProductSettings* out) {
  *out = ProductSettingsWork(path);
  return lib::Status::OK();
}

// Writes the two settings files (nullopt: leave that file out) into a fresh
// directory and runs NewConfig on them.
class Files {
 public:
  Files(const std::optional<std::string>& global, const std::optional<std::string>& product)
      : global_path_(dir_.Path("config")), product_path_(dir_.Path("karvelon.cfg")) {
    EXPECT_TRUE(dir_.status().ok());
    if (global) {
      EXPECT_TRUE(lib::WriteFile(global_path_, *global).ok());
    }
    if (product) {
      EXPECT_TRUE(lib::WriteFile(product_path_, *product).ok());
    }
    status_ = NewConfig(global_path_, product_path_, &record_, ReadHere);
  }

  const lib::Status& status() const { return status_; }
  // The dereference holds after a failed reading too, because NewConfig fills its out pointer in
  // every case.
  const config& record() const { return *record_; }
  const std::shared_ptr<config>& shared() const { return record_; }
  const std::string& global_path() const { return global_path_; }
  const std::string& product_path() const { return product_path_; }

 private:
  // Members are initialized in the order of declaration, so dir_ must stay before the two paths
  // that are built from it.
  testutil::TempDir dir_;
  std::string global_path_;
  std::string product_path_;
  std::shared_ptr<config> record_;
  lib::Status status_;
};

// The value comes from the DEFAULT section, by exact name and letter case, and the later of two
// lines wins. Double quotes do not shield a comment sign: "a#b" is cut at the # and the lone
// opening quote stays, while backticks keep a#b whole. An ill-formed line anywhere, even after the
// key, fails the whole parse, so HW stays empty.
TEST(ConfigHW, LinesOfTheSystemFile) {
  struct Case {
    const char* what;
    std::string text;
    std::string hw;
  } cases[] = {
      {"equals", "hw = abc\n", "abc"},
      {"colon", "hw: abc\n", "abc"},
      {"double quotes", "hw = \"abc\"\n", "abc"},
      {"single quotes and a comment", "hw = 'abc' ; note\n", "abc"},
      {"inline comment", "hw = abc#2\n", "abc"},
      {"comment inside double quotes", "hw = \"a#b\"\n", "\"a"},
      {"backticks", "hw = `a#b`\n", "a#b"},
      {"quote inside single quotes", "hw = 'it's'\n", "'it's'"},
      {"other letter case", "HW = abc\n", ""},
      {"empty value", "hw =\n", ""},
      {"DEFAULT after other sections", "[printer]\nhw = x\n[DEFAULT]\nhw = abc\n", "abc"},
      {"lower-case default", "[default]\nhw = abc\n", ""},
      {"blanks in brackets", "[ DEFAULT ]\nhw = abc\n", ""},
      {"other section", "[printer]\nhw = abc\n", ""},
      {"two lines", "hw = one\nhw = two\n", "two"},
      {"bare word after the key", "hw = abc\nabc\n", ""},
      {"bare word before the key", "abc\nhw = abc\n", ""},
      {"unclosed header after the key", "hw = abc\n[DEFAULT\n", ""},
      {"BOM and CRLF", "\xEF\xBB\xBFhw = abc\r\n[other]\r\nx = 1\r\n", "abc"},
      {"reference", "base = abc\nhw = %(base)s-2\n", "abc-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Files f(c.text, std::nullopt);
    EXPECT_EQ(f.record().HW, c.hw);
    // The product file is missing, and its error is the result.
    EXPECT_EQ(f.status().text(), "open " + f.product_path() + ": no such file or directory");
  }
}

// An empty port or home does not replace the default, and '' counts as empty once its quotes are
// gone. A reference to a key that does not exist stays in the value as written. In the ill-formed
// case the good lines before [oops give nothing, because values are taken only after the whole
// file has parsed.
TEST(ConfigProduct, KeysOfTheProductFile) {
  struct Case {
    const char* what;
    std::string text;
    int32_t level;
    std::string port;
    std::string home;
  } cases[] = {
      {"all three", "log_level = 3\nbackend_port = /tmp/p\nconfigs_home = /srv/cfg\n", 3, "/tmp/p",
       "/srv/cfg"},
      {"empty file", "", 0, kPort, kHome},
      {"empty values keep defaults", "backend_port =\nconfigs_home = ''\n", 0, kPort, kHome},
      {"reference", "configs_home = %(base)s/cfg\nbase = /srv\n", 0, kPort, "/srv/cfg"},
      {"missing reference", "configs_home = %(base)s/cfg\n", 0, kPort, "%(base)s/cfg"},
      // backend_port is asked for before configs_home, so it exists, empty.
      {"order of asking", "configs_home = %(backend_port)s/cfg\n", 0, kPort, "/cfg"},
      // configs_home is asked for last, so it does not exist yet.
      {"asked for later", "backend_port = %(configs_home)s/pty\n", 0, "%(configs_home)s/pty",
       kHome},
      {"continuation", "configs_home = /srv/\\\n   cfg  \n", 0, kPort, "/srv/cfg"},
      {"triple quotes over two lines", "configs_home = \"\"\"/srv\ncfg\"\"\"\n", 0, kPort,
       "/srv\ncfg"},
      {"BOM and CRLF", "\xEF\xBB\xBFlog_level = 2\r\nconfigs_home = /srv\r\n", 2, kPort, "/srv"},
      {"ill-formed file keeps the defaults", "log_level = 3\nconfigs_home = /srv\n[oops\n", 0,
       kPort, kHome},
      {"other sections are not read", "[s]\nlog_level = 3\nconfigs_home = /srv\n", 0, kPort, kHome},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // HW is the same in each case, which shows that the product file's text does not touch it.
    Files f("hw = abc\n", c.text);
    EXPECT_EQ(f.record().HW, "abc");
    EXPECT_EQ(f.record().LogLevel, c.level);
    EXPECT_EQ(f.record().BackendPort, c.port);
    EXPECT_EQ(f.record().ConfigsHome, c.home);
  }
}

// A prefix chooses the base, so 010 is 8, and 08 is no valid octal number and gives 0. The value
// is read as 64 bits and then cut to 32: 4294967295 has its low 32 bits all set, which is -1.
// Values beyond 64 bits stop at the nearest limit first: 9223372036854775808 becomes the largest
// value, whose low bits are all set (-1), and -9223372036854775809 the smallest, whose low bits
// are all clear (0).
TEST(ConfigProduct, LogLevelForms) {
  struct Case {
    std::string line;
    int32_t level;
  } cases[] = {
      {"log_level = 3", 3},
      {"log_level = 0x1f", 31},
      {"log_level = 010", 8},
      {"log_level = 0b11", 3},
      {"log_level = 1_000", 1000},
      {"log_level = -2", -2},
      {"log_level = 08", 0},
      {"log_level = abc", 0},
      {"log_level =", 0},
      {"log_level = \"7\"", 7},
      {"log_level = %(n)s\nn = 5", 5},
      {"other = 3", 0},
      // Only the 64-bit reading's low 32 bits are kept.
      {"log_level = 4294967295", -1},
      {"log_level = 4294967296", 0},
      {"log_level = 2147483648", INT32_MIN},
      {"log_level = 9223372036854775808", -1},
      {"log_level = -9223372036854775809", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The line has no newline at its end, so these cases also cover a last line that is not
    // terminated.
    Files f(std::nullopt, c.line);
    EXPECT_TRUE(f.status().ok());
    EXPECT_EQ(f.record().LogLevel, c.level);
  }
}

TEST(ConfigNewConfig, ErrorsAndGlobalConfig) {
  {
    // A missing system file is dropped; the product file is still read.
    Files f(std::nullopt, "log_level = 1\nconfigs_home = /srv\n");
    EXPECT_TRUE(f.status().ok());
    EXPECT_EQ(f.record().HW, "");
    EXPECT_EQ(f.record().LogLevel, 1);
    EXPECT_EQ(f.record().ConfigsHome, "/srv");
    EXPECT_EQ(GlobalConfig, f.shared());
  }
  {
    Files f(std::nullopt, std::nullopt);
    EXPECT_EQ(f.status().text(), "open " + f.product_path() + ": no such file or directory");
    // GlobalConfig is the new record whatever the reading gives.
    ASSERT_EQ(GlobalConfig, f.shared());
    const config& r = f.record();
    EXPECT_EQ(r.global_filename, f.global_path());
    EXPECT_EQ(r.filename, f.product_path());
    EXPECT_EQ(r.HW, "");
    EXPECT_EQ(r.LogLevel, 0);
    EXPECT_EQ(r.BackendPort, kPort);
    EXPECT_EQ(r.ConfigsHome, kHome);
  }
  {
    // The product file fails on its second line, but the system file was read before it, so HW is
    // already set and stays.
    Files f("hw = abc\n", "a = 1\nbad\n");
    EXPECT_EQ(f.status().text(), "line 2: missing key delimiter");
    EXPECT_EQ(f.record().HW, "abc");
  }
}

TEST(ConfigRecord, FailedReadingLeavesTheRecordAlone) {
  testutil::TempDir dir;
  ASSERT_TRUE(dir.status().ok());
  config c;
  c.global_filename = dir.Path("missing");
  c.filename = dir.Path("bad");
  c.reader = ReadHere;
  ASSERT_TRUE(lib::WriteFile(c.filename, "log_level = 4\nconfigs_home = /x\n[\n").ok());
  c.HW = "keep";
  c.LogLevel = 9;
  // Moved in rather than assigned from the literals, where GCC 12 at -O3
  // warns of an overlapping copy that cannot happen (-Wrestrict).
  c.BackendPort = std::string("p");
  c.ConfigsHome = std::string("h");
  EXPECT_FALSE(readFromGlobalFile(c).ok());
  EXPECT_EQ(readFromSecondaryFile(c).text(), "line 3: unclosed section header");
  EXPECT_EQ(c.HW, "keep");
  EXPECT_EQ(c.LogLevel, 9);
  EXPECT_EQ(c.BackendPort, "p");
  EXPECT_EQ(c.ConfigsHome, "h");

  c.SetDefaults();
  EXPECT_EQ(c.BackendPort, kPort);
  EXPECT_EQ(c.ConfigsHome, kHome);
  EXPECT_EQ(c.HW, "keep");
  EXPECT_EQ(c.LogLevel, 9);
}

// A settings file is refused unread beyond 1 MiB, as a file that cannot be
// read: it contributes nothing.
TEST(ConfigFiles, OversizedFileContributesNothing) {
  // The padding alone is three bytes over the limit, so a file that holds it is too large whatever
  // else it contains.
  const std::string pad = "# " + std::string(kMaxSettingsSize, 'x') + "\n";
  // The first line takes 21 bytes, and the comment's "# " and newline take 3, so the x's fill the
  // file to exactly kMaxSettingsSize.
  const std::string fits =
      "configs_home = /fits\n# " + std::string(kMaxSettingsSize - 21 - 3, 'x') + "\n";
  ASSERT_EQ(fits.size(), kMaxSettingsSize);
  {
    // The keys come before the padding, so a reader that merely cut the text at the limit would
    // still find them and fail this check.
    Files f("hw = abc\n" + pad, "configs_home = /x\n" + pad);
    EXPECT_EQ(f.status().text(), "read " + f.product_path() + ": file too large");
    EXPECT_EQ(f.record().HW, "");
    EXPECT_EQ(f.record().ConfigsHome, kHome);
  }
  {
    // A file of exactly the limit is accepted; the limit is the largest allowed size.
    Files f("hw = abc\n", fits);
    EXPECT_TRUE(f.status().ok()) << f.status().text();
    EXPECT_EQ(f.record().HW, "abc");
    EXPECT_EQ(f.record().ConfigsHome, "/fits");
  }
  {
    // One byte more than fits.
    Files f("hw = abc\n", fits + "\n");
    EXPECT_EQ(f.status().text(), "read " + f.product_path() + ": file too large");
    EXPECT_EQ(f.record().HW, "abc");
    EXPECT_EQ(f.record().ConfigsHome, kHome);
  }
}

// The product settings file lies in pi's home and is read with pi's rights,
// so that it can only be a file pi may read.
TEST(ConfigFiles, ProductFileIsReadWithTheReadersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
  testutil::TempDir dir;
  ASSERT_TRUE(dir.status().ok());
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(lib::WriteFile(dir.Path("global"), "hw = abc\n").ok());
  ASSERT_EQ(chmod(dir.Path("global").c_str(), 0600), 0);
  ASSERT_TRUE(lib::WriteFile(dir.Path("root-only"), "configs_home = /secret\n").ok());
  ASSERT_EQ(chmod(dir.Path("root-only").c_str(), 0600), 0);
  ASSERT_TRUE(lib::WriteFile(dir.Path("pi"), "configs_home = /mine\n").ok());
  ASSERT_EQ(chmod(dir.Path("pi").c_str(), 0644), 0);
  std::shared_ptr<config> c;
  pichild::Child pi;
  pichild::Start(&pi, {.product_settings = ProductSettingsWork});
  auto as_pi = [&pi](const std::string& path, pichild::ProductSettings* out) {
    return pichild::ReadProductSettings(&pi, path, out);
  };
  EXPECT_EQ(NewConfig(dir.Path("global"), dir.Path("root-only"), &c, as_pi).text(),
            "open " + dir.Path("root-only") + ": permission denied");
  EXPECT_EQ(c->HW, "abc");  // the system file is root's own
  EXPECT_EQ(c->ConfigsHome, kHome);
  EXPECT_EQ(geteuid(), 0u);
  ASSERT_TRUE(NewConfig(dir.Path("global"), dir.Path("pi"), &c, as_pi).ok());
  EXPECT_EQ(c->ConfigsHome, "/mine");
}

}  // namespace
}  // namespace config
