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

TEST(FillTest, FillsPlaceholdersInOrderWithTheValuesAsTheyAre) {
  EXPECT_EQ(Fill("[ -e %v ] || git clone %v", {"\"a b\"", "x\ny"}),
            "[ -e \"a b\" ] || git clone x\ny");
  EXPECT_EQ(Fill("%v%v", {"a%v", "b"}), "a%vb");
  EXPECT_EQ(Fill("left %v and %v", {"one"}), "left one and %v");
  EXPECT_EQ(Fill("%v", {"one", "two"}), "one");
}

// Values from files reach root's terminal: nothing in them may act as a
// terminal control or begin a line of its own, while ordinary text and tabs
// stay as they are.
TEST(PrintableTest, EscapesControlsAndBrokenUtf8Only) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"kv1-mini /home/pi/.setup/cfg", "kv1-mini /home/pi/.setup/cfg"},
      {"  > 3 | a: b\n    |   ^\ttab", "  > 3 | a: b\\x0a    |   ^\ttab"},
      {"/x\n2026/01/01 00:00:00 Changed port\r\n",
       "/x\\x0a2026/01/01 00:00:00 Changed port\\x0d\\x0a"},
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

// A sequence that is longer than its code point needs (overlong), or that
// decodes past U+10FFFF, is not UTF-8: a terminal may still decode it into a
// character the escape would have caught, so each of its bytes is escaped.
// The first and last code points of each length stay as they are.
TEST(PrintableTest, EscapesOverlongAndOutOfRangeUtf8) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xC1\xBF", "\\xc1\\xbf"},                             // U+007F in two bytes
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},                    // '/' in three bytes
      {"\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},                    // U+07FF in three bytes
      {"\xF0\x80\x80\xAF", "\\xf0\\x80\\x80\\xaf"},           // '/' in four bytes
      {"\xF0\x8F\xBF\xBF", "\\xf0\\x8f\\xbf\\xbf"},           // U+FFFF in four bytes
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},           // U+110000
      {"\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},           // past U+13FFFF
      {"\xF8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},  // five bytes
      {"\xFF\xFE", "\\xff\\xfe"},
      {"\xF0\x9F\x96"
       "A",
       "\\xf0\\x9f\\x96A"},                        // cut short before the fourth byte
      {"\xC2\xA0 \xDF\xBF", "\xC2\xA0 \xDF\xBF"},  // U+00A0, U+07FF
      {"\xE0\xA0\x80 \xED\x9F\xBF", "\xE0\xA0\x80 \xED\x9F\xBF"},  // U+0800, U+D7FF
      {"\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},                    // U+10000
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                    // U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

// The controls that turn the direction of text or hide in it let a line read
// otherwise than it is written ("abc" U+202E "fed" shows as "abcdef"), and
// the separators break it where a terminal or viewer honours them: every
// character of Unicode's classes Cf, Zl and Zp is escaped, and nothing else
// around them is.
TEST(PrintableTest, EscapesFormatCharactersAndSeparators) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"\u061C", "\\xd8\\x9c"},                            // arabic letter mark
      {"\u200E\u200F", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f"},  // left-to-right, right-to-left mark
      {"abc\u202Efed", "abc\\xe2\\x80\\xaefed"},           // right-to-left override
      {"\u202A\u202B\u202C\u202D", "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},
      {"\u2066\u2067\u2068\u2069", "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9"},
      // Zero width space, non-joiner, joiner; word joiner; the byte order
      // mark, which hides anywhere but at a file's start.
      {"a\u200B\u200C\u200Db", "a\\xe2\\x80\\x8b\\xe2\\x80\\x8c\\xe2\\x80\\x8db"},
      {"\u2060\uFEFF", "\\xe2\\x81\\xa0\\xef\\xbb\\xbf"},
      // The line and paragraph separators (Zl, Zp).
      {"one\u2028two\u2029", "one\\xe2\\x80\\xa8two\\xe2\\x80\\xa9"},
      // Further format characters: soft hyphen, Arabic number sign,
      // Mongolian vowel separator, invisible plus, the deprecated format
      // characters, interlinear annotation, and, beyond the first plane, a
      // shorthand format control, a musical symbol's beam and the tags.
      {"\u00AD\u0600\u180E\u2064\u206A\u206F\uFFF9\uFFFB",
       "\\xc2\\xad\\xd8\\x80\\xe1\\xa0\\x8e\\xe2\\x81\\xa4\\xe2\\x81\\xaa\\xe2\\x81\\xaf\\xef\\xbf"
       "\\xb9\\xef\\xbf\\xbb"},
      {"\U0001BCA0\U0001D173\U000E0001\U000E007F",
       "\\xf0\\x9b\\xb2\\xa0\\xf0\\x9d\\x85\\xb3\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xbf"},
      // Their neighbours stay: an Arabic semicolon, a hyphen, a narrow
      // space, an unassigned code point between the invisible operators and
      // the isolates, the replacement character, tag space's neighbours.
      {"\u061B\u2010\u202F\u2065\uFFFD\U000E0080\U0001D172",
       "\u061B\u2010\u202F\u2065\uFFFD\U000E0080\U0001D172"},
  };
  for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

// A value longer than the cut shows its first kMaxLogged bytes as shown,
// and says how many bytes of its own were left out; escapes are never split.
TEST(PrintableTest, CutsLongValuesWithAMark) {
  EXPECT_EQ(Printable(std::string(4096, 'a')), std::string(4096, 'a'));
  EXPECT_EQ(Printable(std::string(1'000'000, 'a')),
            std::string(4096, 'a') + "[cut, 995904 more bytes]");
  std::string escapes;
  for (int i = 0; i < 1024; ++i) escapes += "\\x01";
  EXPECT_EQ(Printable(std::string(2000, '\x01')), escapes + "[cut, 976 more bytes]");
  EXPECT_EQ(PrintableLines(std::string(5000, 'b') + "\n c"),
            std::string(4096, 'b') + "[cut, 907 more bytes]");
  EXPECT_EQ(Format("Install: err: open %v: file name too long", {std::string(9000, '/')}),
            "Install: err: open " + std::string(4096, '/') +
                "[cut, 4904 more bytes]: file name too long");
}

// Every line of a child's output begins with the relay's mark, so none of
// them (a forged dated line least of all) passes for an entry of the log.
TEST(RelayedTest, MarksEveryLine) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"2027/01/03 10:00:00 Changed port in Octoprint config to: /tmp/printer\n",
       "  2027/01/03 10:00:00 Changed port in Octoprint config to: /tmp/printer\n"},
      {"cp: error\n2027/01/03 10:00:00 Install: err: x",
       "  cp: error\n  2027/01/03 10:00:00 Install: err: x\n"},
      // Already marked (a relay of a relay): not marked twice.
      {"  cp: error\n\tindented\n", "  cp: error\n  \tindented\n"},
      {"a\r2027/01/03 10:00:00 b\u2028c\x1b[2J\n\n",
       "  a\\x0d2027/01/03 10:00:00 b\\xe2\\x80\\xa8c\\x1b[2J\n  \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Relayed(c.in), c.want) << c.in;
}

// A text whose line breaks are its own layout keeps them, and only them.
TEST(PrintableLinesTest, KeepsLineFeedsAndEscapesTheRest) {
  EXPECT_EQ(PrintableLines("set -xe; \\\n\tgit clone \"x\"$'\\x0a'\"y\" \\\n\t"),
            "set -xe; \\\n\tgit clone \"x\"$'\\x0a'\"y\" \\\n\t");
  EXPECT_EQ(PrintableLines("[1:1] bad\n    >  1 | a\rb \u202E\x1b[2J\n           ^"),
            "[1:1] bad\n    >  1 | a\\x0db \\xe2\\x80\\xae\\x1b[2J\n           ^");
}

TEST(FormatTest, ShowsValuesPrintableButNotTheFormat) {
  EXPECT_EQ(Format("Global hardware ('hw' from %v): '%v'\n", {"/etc/config", "a\x1b[31mb"}),
            "Global hardware ('hw' from /etc/config): 'a\\x1b[31mb'\n");
  // The format's own line feed stays; the value's is escaped.
  EXPECT_EQ(Format("x\ty %v\n", {"1\n2"}), "x\ty 1\\x0a2\n");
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

TEST(AppendHexTest, SmallDigitsMostSignificantFirst) {
  struct Case {
    uint32_t value;
    int digits;
    const char* want;
  } cases[] = {
      {0x1b, 2, "1b"}, {0x1b, 4, "001b"}, {0xFEFF, 4, "feff"}, {0x0, 2, "00"}, {0x1234, 2, "34"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendHex(c.value, c.digits, &out);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value;
  }
}

}  // namespace
}  // namespace lib
