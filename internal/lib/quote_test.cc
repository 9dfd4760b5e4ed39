// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/lib/run.h"
#include "internal/testutil/tempdir.h"

namespace lib {
namespace {

TEST(ShellQuoteTest, EscapesInsideDoubleQuotesAndControlsOutside) {
  struct Case {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "\"\""},
      {"/home/pi/printer_hw", "\"/home/pi/printer_hw\""},
      {"it's $x", "\"it's \\$x\""},
      {"\\\"`$", "\"\\\\\\\"\\`\\$\""},
      {"a\nb", "\"a\"$'\\x0a'\"b\""},
      {std::string("\x01\x1f\x7f", 3), "\"\"$'\\x01'\"\"$'\\x1f'\"\"$'\\x7f'\"\""},
      // Not controls: tab is, UTF-8 and the other high bytes are not.
      {"\t\xc3\xa9\xff", "\"\"$'\\x09'\"\xc3\xa9\xff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellQuote(c.text), c.want) << c.text;
}

// Whatever the text, bash reads the quoted word back as exactly the text,
// and runs nothing of it.
TEST(ShellQuoteTest, BashReadsBackEveryTextAndRunsNothing) {
  const std::string texts[] = {
      "plain",
      "two words",
      "$(touch PWNED)",
      "`touch PWNED`",
      "\" ; touch PWNED ; \"",
      "' ; touch PWNED ; '",
      "\\\" ; touch PWNED ; \\\"",
      "a$b${c}'d'\\",
      "!x !! ~ * ? [a] {a,b} #",
      "line\nbreak; touch PWNED",
      "cr\rtab\tesc\x1b'$'\\x0a'\x7f",
      "\xc3\xa9\xe2\x80\xae\xff",
  };
  for (const std::string& text : texts) {
    testutil::TempDir dir;
    ASSERT_TRUE(dir.status().ok());
    Status st = Bash("cd '" + dir.path() + "' && printf '%s' " + ShellQuote(text) + " > out");
    ASSERT_TRUE(st.ok()) << text << ": " << st.text();
    EXPECT_EQ(testutil::ReadText(dir.Path("out")), text);
    EXPECT_EQ(testutil::ReadText(dir.Path("PWNED")), "<missing>") << text << " ran a command";
  }
}

}  // namespace
}  // namespace lib
