// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/log.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace lib {
namespace {

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(LogEntryTest, PrefixAndLineFeeds) {
  ScopedTZ tz("UTC0");
  // 2026-03-04 05:06:07 UTC.
  const std::time_t t = 1772600767;
  struct Case {
    std::string message;
    std::string want;
  } cases[] = {
      {"abc", "2026/03/04 05:06:07 abc\n"},
      {"abc\n", "2026/03/04 05:06:07 abc\n"},
      {"abc\n\n", "2026/03/04 05:06:07 abc\n\n"},
      {"", "2026/03/04 05:06:07 \n"},
      {"cmd: a \\\n\tb\n", "2026/03/04 05:06:07 cmd: a \\\n\tb\n"},
      {"two\nlines", "2026/03/04 05:06:07 two\nlines\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(LogEntry(c.message, t), c.want) << c.message;
}

TEST(LogEntryTest, UsesLocalTimeZone) {
  ScopedTZ tz("XYZ-9");
  EXPECT_EQ(LogEntry("m", 0), "1970/01/01 09:00:00 m\n");
}

TEST(FormatTest, FillsPlaceholdersInOrder) {
  EXPECT_EQ(Format("Global hardware ('hw' from %v): '%v'\n", {"/etc/config", "abc"}),
            "Global hardware ('hw' from /etc/config): 'abc'\n");
  EXPECT_EQ(Format("%v%v", {"a%v", "b"}), "a%vb");
  EXPECT_EQ(Format("left %v and %v", {"one"}), "left one and %v");
  EXPECT_EQ(Format("100% %s", {"x"}), "100% %s");
}

// Values from files reach root's terminal: nothing in them may act as a
// terminal control, while ordinary text, line breaks and tabs stay as they are.
TEST(PrintableTest, EscapesControlsAndBrokenUtf8Only) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"kv1-mini /home/pi/.setup/cfg", "kv1-mini /home/pi/.setup/cfg"},
      {"  > 3 | a: b\n    |   ^\ttab", "  > 3 | a: b\n    |   ^\ttab"},
      {"Grüße, 打印机, \xF0\x9F\x96\xA8", "Grüße, 打印机, \xF0\x9F\x96\xA8"},
      {"a\x1b]0;owned\x07"
       "b",
       "a\\x1b]0;owned\\x07b"},
      {"\x1b[2J\r", "\\x1b[2J\\x0d"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\xc2\\x9b31m"},
      {"raw \x9b"
       "31m",
       "raw \\x9b31m"},
      {"cut \xE6\x89", "cut \\xe6\\x89"},
      {"overlong \xC0\xAF", "overlong \\xc0\\xaf"},
      {"surrogate \xED\xA0\x80", "surrogate \\xed\\xa0\\x80"},
      {"nbsp \xC2\xA0", "nbsp \xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

TEST(FormatTest, ShowsValuesPrintableButNotTheFormat) {
  EXPECT_EQ(Format("Global hardware ('hw' from %v): '%v'\n", {"/etc/config", "a\x1b[31mb"}),
            "Global hardware ('hw' from /etc/config): 'a\\x1b[31mb'\n");
  EXPECT_EQ(Format("x\ty %v", {"1\n2"}), "x\ty 1\n2");
}

TEST(FatalTest, WritesTheWholeEntryAndEndsAtOnceWithStatusOne) {
  EXPECT_EXIT(
      {
        atexit([] { fputs("atexit ran", stderr); });
        Fatal("Global error: two\nlines\n");
      },
      ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Global error: two\nlines\n$");
}

}  // namespace
}  // namespace lib
