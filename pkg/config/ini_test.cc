// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/ini.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/testutil/ini_util.h"

namespace config::ini {
namespace {

// The expanded value of key name of section sec, or nullopt when either is
// missing. Looks only, never adds.
std::optional<std::string> lookup(const File& file, std::string_view sec, std::string_view name) {
  // File::Get is no use here: it is not const, and it would insert an empty section for a name
  // that is absent, so a test for a missing key would change the very file it inspects.
  const Section* s = testutil::FindSection(file, sec);
  if (s == nullptr) return std::nullopt;
  const Key* k = s->Find(name);
  if (k == nullptr) return std::nullopt;
  // The Key passed on has to be the one stored in the section, not a copy. String spots a key that
  // names itself by comparing addresses; with a copy, "a = <%(a)s>" in [s] would be filled with
  // its own text round after round instead of going on to the default section.
  return String(file, *s, *k);
}

// Reserving the full size first means the large inputs below, up to 100,000 copies, are built
// without reallocating on the way; n of 0 gives an empty string.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// One row of the syntax and expansion tables: parse text, then compare the expanded value of key
// in section with want. The text is a std::string rather than a char pointer because the UTF-16
// row holds zero bytes and needs an explicit length of 10.
struct ValueCase {
  const char* what;
  std::string text;
  std::string section;
  std::string key;
  std::optional<std::string> want;  // nullopt: the key is not there
};

// Each row checks a single key, so a text with several effects appears in several rows. None of
// the values holds a "%(name)s" reference, so what is compared is the value just as Parse stored
// it. Two rows worth tracing: for x followed by two backslashes, the first pass drops one
// backslash and the blank line then ends the value, leaving x and one backslash; for "a#b" in
// double quotes, the comment is cut before quotes are looked at, so the opening quote is left
// without a partner and stays.
const ValueCase kSyntaxCases[] = {
    // Key lines and delimiters.
    {"equals", "a = b\n", "DEFAULT", "a", "b"},
    {"colon", "a: b", "DEFAULT", "a", "b"},
    {"first delimiter splits", "a = b: c = d", "DEFAULT", "a", "b: c = d"},
    {"colon before equals", "a:b=c", "DEFAULT", "a", "b=c"},
    {"name keeps inner blanks", "a b = c", "DEFAULT", "a b", "c"},
    {"names keep their case", "HW = abc", "DEFAULT", "hw", std::nullopt},
    {"last occurrence wins", "a = 1\na = 2\n", "DEFAULT", "a", "2"},
    {"empty value", "a =", "DEFAULT", "a", ""},
    {"blank value", "a = \t\r\n", "DEFAULT", "a", ""},

    // Lines, byte-order marks, blank and comment lines.
    {"comments and indents", "  # x = 1\n\t; y\n\n   a = 1\n", "DEFAULT", "a", "1"},
    {"commented key is skipped", "# a = 1\n", "DEFAULT", "a", std::nullopt},
    {"UTF-8 BOM with CRLF, first key",
     "\xEF\xBB\xBF"
     "a = 1\r\nb = 2\r\n",
     "DEFAULT", "a", "1"},
    {"UTF-8 BOM with CRLF, last key",
     "\xEF\xBB\xBF"
     "a = 1\r\nb = 2\r\n",
     "DEFAULT", "b", "2"},
    {"UTF-16 BOM is skipped",
     "\xFE\xFF"
     "a = 1",
     "DEFAULT", "a", "1"},
    {"UTF-16 text is read as bytes", std::string("\xFF\xFEh\0w\0=\0x\0", 10), "DEFAULT", "hw",
     std::nullopt},
    {"BOM later in the text is part of the name",
     "a = 1\n\xEF\xBB\xBF"
     "b = 2",
     "DEFAULT", "b", std::nullopt},

    // Section headers and the default section.
    {"key of a section", "[s]\na = 1", "s", "a", "1"},
    {"key of a section is not in the default one", "[s]\na = 1", "DEFAULT", "a", std::nullopt},
    {"DEFAULT after other sections", "[s]\nx = 1\n[DEFAULT]\na = 2", "DEFAULT", "a", "2"},
    {"lower-case default is another section", "[default]\na = 1", "DEFAULT", "a", std::nullopt},
    {"blanks inside brackets belong to the name", "[ DEFAULT ]\na = 1", " DEFAULT ", "a", "1"},
    {"name runs to the last bracket", "[a]b] ; note\nk = 1", "a]b", "k", "1"},
    {"section continues", "[s]\na = 1\n[t]\n[s]\nb = 2", "s", "a", "1"},
    {"section continues, later key", "[s]\na = 1\n[t]\n[s]\nb = 2", "s", "b", "2"},

    // Numbered keys.
    {"first numbered key", "- = x\n- = y\n[s]\n- = z", "DEFAULT", "#1", "x"},
    {"second numbered key", "- = x\n- = y\n[s]\n- = z", "DEFAULT", "#2", "y"},
    {"count restarts per header", "- = x\n- = y\n[s]\n- = z", "s", "#1", "z"},

    // Quoted key names.
    {"double-quoted name", R"("a=b;c" = 1)", "DEFAULT", "a=b;c", "1"},
    {"triple-quoted name", R"("""a"b""" = 1)", "DEFAULT", R"(a"b)", "1"},
    {"backtick name", "`a:b#c` = 1", "DEFAULT", "a:b#c", "1"},
    {"quoted name is trimmed", R"(" a " = 1)", "DEFAULT", "a", "1"},
    {"text after closing quote is ignored", R"("a" junk : 1)", "DEFAULT", "a", "1"},
    {"delimiter is the first after the quote", R"("a"x:y=1)", "DEFAULT", "a", "y=1"},

    // Triple-quoted and backtick values.
    {"triple quotes keep comments", R"(a = """x # y"""  trailing)", "DEFAULT", "a", "x # y"},
    {"triple quotes end at the last ones", R"(a = """x"""y""")", "DEFAULT", "a", R"(x"""y)"},
    {"empty triple quotes", R"(a = """""")", "DEFAULT", "a", ""},
    {"three quotes at the end of the file are plain", R"(a = """)", "DEFAULT", "a", R"(""")"},
    {"triple quotes over lines keep CRLF", "a = \"\"\"one\r\ntwo\"\"\" rest\r\nb = 2", "DEFAULT",
     "a", "one\r\ntwo"},
    {"line after a multi-line value", "a = \"\"\"one\r\ntwo\"\"\" rest\r\nb = 2", "DEFAULT", "b",
     "2"},
    {"multi-line value is verbatim", "a = \"\"\"  x  \n  y  \"\"\"", "DEFAULT", "a",
     "  x  \n  y  "},
    {"closing line ends at its last quotes", "a = \"\"\"x\ny\"\"\"z\"\"\"w", "DEFAULT", "a",
     "x\ny\"\"\"z"},
    {"backtick value", "a = `x`y`", "DEFAULT", "a", "x`y"},
    {"empty backtick value", "a = ``", "DEFAULT", "a", ""},
    {"backtick lines are not parsed", "a = `x\n[s]\n#c\nk = v`\n", "DEFAULT", "a",
     "x\n[s]\n#c\nk = v"},
    {"no section from inside a value", "a = `x\n[s]\n#c\nk = v`\n", "s", "k", std::nullopt},

    // Continuation lines.
    {"continued value", "a = one \\\n  two\\\n three \nb = 4", "DEFAULT", "a", "one twothree"},
    {"key after a continued value", "a = one \\\n  two\\\n three \nb = 4", "DEFAULT", "b", "4"},
    {"blank line ends a continuation", "a = x\\\n\nb = 2", "DEFAULT", "a", "x"},
    {"blank line ends a continuation after a backslash", "a = x\\\\\n\nb = 2", "DEFAULT", "a",
     "x\\"},
    {"lone backslash", "a = \\\n\nb = 2", "DEFAULT", "a", ""},
    {"end of file ends a continuation", "a = x\\", "DEFAULT", "a", "x"},
    {"continued comment stays", "a = x # c\\\ny", "DEFAULT", "a", "x # cy"},
    {"continued lines are never comments", "a = x\\\n# y\n", "DEFAULT", "a", "x# y"},
    {"continued value keeps its quotes", "a = 'q'\\\n", "DEFAULT", "a", "'q'"},

    // Inline comments and surrounding quotes.
    {"inline comment without blank", "a = abc#2", "DEFAULT", "a", "abc"},
    {"inline semicolon comment", "a = b ; c", "DEFAULT", "a", "b"},
    {"comment-only value", "a = #c", "DEFAULT", "a", ""},
    {"comment inside quotes", "a = \"a#b\"", "DEFAULT", "a", "\"a"},
    {"double quotes removed", "a = \"x y\"", "DEFAULT", "a", "x y"},
    {"single quotes removed before a comment", "a = 'abc' ; note", "DEFAULT", "a", "abc"},
    {"inner quote keeps them", "a = 'it's'", "DEFAULT", "a", "'it's'"},
    {"mixed quotes stay", "a = \"x'", "DEFAULT", "a", "\"x'"},
    {"only one pair removed", "a = '\"x\"'", "DEFAULT", "a", "\"x\""},
    {"empty quotes", "a = \"\"", "DEFAULT", "a", ""},
    {"lone quote", "a = \"", "DEFAULT", "a", "\""},

    // Unicode white space (UTF-8) is trimmed; other bytes are not.
    {"Unicode blanks",
     "\xC2\xA0"
     "a\xE3\x80\x80=\xE2\x80\x83x\xE2\x80\xA8\xC2\x85\n",
     "DEFAULT", "a", "x"},
    {"Unicode blank before a header", "\xE1\x9A\x80[s]\nk = 1", "s", "k", "1"},
    {"Unicode blank line", "\xE2\x80\xAF\xE2\x81\x9F\xE2\x80\x8A\na = 1", "DEFAULT", "a", "1"},
    {"vertical tab and form feed", "a =\vx\f", "DEFAULT", "a", "x"},
    {"a lone Latin-1 byte is not white space", "a = x\xA0", "DEFAULT", "a", "x\xA0"},
    {"a byte-order mark is not white space", "a = x\xEF\xBB\xBF", "DEFAULT", "a", "x\xEF\xBB\xBF"},
};

TEST(IniParse, SyntaxRules) {
  for (const ValueCase& c : kSyntaxCases) {
    SCOPED_TRACE(c.what);
    File file;
    // An ASSERT leaves the test at once, so a text that fails to parse also keeps the later rows
    // from running, while a wrong value, checked with EXPECT, lets the loop go on.
    ASSERT_TRUE(Parse(c.text, &file).ok());
    EXPECT_EQ(lookup(file, c.section, c.key), c.want);
  }
}

// Parse collects everything in a local File and moves it to the caller only at the end, which is
// what these cases pin down. The line number in an error is that of the key line: a quoted value
// that never closes is reported where it began, not where the text ran out. In the six-byte row
// the name opens with a single quote character and closes at the next one, so the name between
// them is empty.
TEST(IniParse, FailuresDiscardTheWholeText) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"bare word after a good key", "a = 1\nbare\n", "line 2: missing key delimiter"},
      {"unclosed header", "a = 1\n[s\n", "line 2: unclosed section header"},
      {"empty header", "[]", "line 1: empty section name"},
      {"delimiter first", "= 1", "line 1: empty key name"},
      {"indented delimiter first", "  : 1", "line 1: empty key name"},
      {"unclosed quoted name", R"("a = 1)", "line 1: missing closing key quote"},
      {"unclosed backtick name", "`a = 1", "line 1: missing closing key quote"},
      {"quoted name without delimiter", R"("a" 1)", "line 1: missing key delimiter"},
      {"blank quoted name", R"(" " = 1)", "line 1: empty key name"},
      // Three quotes open a name only on a line longer than six bytes.
      {"six bytes with three quotes", R"("""x=1)", "line 1: empty key name"},
      {"seven bytes with three quotes", "\"\"\"x=1\n", "line 1: missing closing key quote"},
      {"unclosed backtick value", "a = `x\ny\n", "line 1: unclosed quoted value"},
      {"unclosed triple quotes", "a = 1\nb = \"\"\"\n", "line 2: unclosed quoted value"},
      {"unclosed value at the end of the file", "a = `x", "line 1: unclosed quoted value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File file;
    // A successful parse first gives the file known contents, so that the failing one has
    // something it could wrongly overwrite.
    ASSERT_TRUE(Parse("kept = yes", &file).ok());
    EXPECT_EQ(Parse(c.text, &file).text(), c.error);
    EXPECT_EQ(lookup(file, "DEFAULT", "kept"), "yes");
    // Some of the texts have a good "a = 1" before the broken line; finding that key here would
    // mean a half-read text had leaked out.
    EXPECT_EQ(lookup(file, "DEFAULT", "a"), std::nullopt);
  }
}

TEST(IniParse, DefaultSectionAlwaysExists) {
  File file;
  // Even an empty text goes through the loop once, as Lines reports done only after handing out a
  // line without a line feed; that empty line is skipped, and only the section made by the File
  // constructor remains.
  ASSERT_TRUE(Parse("", &file).ok());
  EXPECT_EQ(file.Default().name, "DEFAULT");
  EXPECT_TRUE(file.Default().keys.empty());
  ASSERT_TRUE(Parse("[s]\n[DEFAULT]\n", &file).ok());
  // The constructor has already added DEFAULT at position 0, so the [DEFAULT] header reopens it,
  // and [s] is the only section added.
  EXPECT_EQ(file.sections.size(), 2u);
  EXPECT_EQ(&file.Default(), testutil::FindSection(file, "DEFAULT"));
}

// String reports no errors, so rows that cannot be fully expanded expect the text as far as it
// got: in "%(b)s %(m)s %(c)s" b is filled in, m is not found, and c is never reached although it
// exists. In "%(%(b)s" the leftmost "%(" pairs with the first ')', so the name looked up is "%(b".
const ValueCase kExpansionCases[] = {
    {"reference", "a = %(b)s/x\nb = /srv", "DEFAULT", "a", "/srv/x"},
    {"missing name stays", "a = %(b)s/x", "DEFAULT", "a", "%(b)s/x"},
    {"first missing name stops", "a = %(m)s %(b)s\nb = 1", "DEFAULT", "a", "%(m)s %(b)s"},
    {"leftmost first", "a = %(b)s %(m)s %(c)s\nb = 1\nc = 2", "DEFAULT", "a", "1 %(m)s %(c)s"},
    {"every occurrence", "a = %(b)s-%(b)s\nb = x", "DEFAULT", "a", "x-x"},
    {"brought-in references", "a = %(b)s\nb = %(c)s!\nc = z", "DEFAULT", "a", "z!"},
    {"not references", "a = %()s %(b) %(b)x 100%\nb = 1", "DEFAULT", "a", "%()s %(b) %(b)x 100%"},
    {"name holding %(", "a = %(%(b)s\n%(b = z", "DEFAULT", "a", "z"},
    {"own section first", "x = d\n[s]\na = %(x)s\nx = s", "s", "a", "s"},
    {"then the default section", "x = d\n[s]\na = %(x)s", "s", "a", "d"},
    {"itself, then the default section", "a = d\n[s]\na = <%(a)s>", "s", "a", "<d>"},
    {"no other sections", "[t]\nx = 1\n[s]\na = %(x)s", "s", "a", "%(x)s"},
    {"itself in the default section", "a = %(a)s", "DEFAULT", "a", "%(a)s"},
    // 99 rounds alternate between the two; the last one leaves a.
    {"cycle", "a = %(b)s\nb = %(a)s", "DEFAULT", "a", "%(a)s"},
};

TEST(IniString, ExpandsReferences) {
  for (const ValueCase& c : kExpansionCases) {
    SCOPED_TRACE(c.what);
    File file;
    ASSERT_TRUE(Parse(c.text, &file).ok());
    EXPECT_EQ(lookup(file, c.section, c.key), c.want);
  }
}

// k0 = %(k1)s, k1 = %(k2)s, ..., k<last> = end.
std::string chain(int last) {
  std::string text;
  // Appended piece by piece: GCC 12 at -O3 takes "k" + std::string for an
  // overlapping copy and warns (-Wrestrict, a known false positive).
  for (int i = 0; i < last; ++i) {
    text.append("k").append(std::to_string(i)).append(" = %(k");
    text.append(std::to_string(i + 1)).append(")s\n");
  }
  // The last key holds plain text, so expanding k0 takes exactly last replacements: with last = 2
  // it goes from "%(k1)s" to "%(k2)s" to "end".
  return text.append("k").append(std::to_string(last)).append(" = end\n");
}

TEST(IniString, AtMost99Replacements) {
  File file;
  ASSERT_TRUE(Parse(chain(99), &file).ok());
  EXPECT_EQ(lookup(file, "DEFAULT", "k0"), "end");
  ASSERT_TRUE(Parse(chain(100), &file).ok());
  // The 99th replacement puts in the value of k99, which is again a reference, and no round is
  // left to resolve it.
  EXPECT_EQ(lookup(file, "DEFAULT", "k0"), "%(k100)s");
}

TEST(IniString, AskingForAKeyAddsIt) {
  File file;
  ASSERT_TRUE(Parse("configs_home = %(backend_port)s/cfg", &file).ok());
  Section& d = file.Default();
  // This reference is kept while another key is added below, which is valid only because Section
  // stores its keys in a deque and adds them at the end.
  const Key& home = d.Get("configs_home");
  EXPECT_EQ(String(file, d, home), "%(backend_port)s/cfg");
  EXPECT_EQ(d.Find("backend_port"), nullptr);  // looking is not asking

  // From here on the name exists with an empty value, so the same expansion that left the
  // reference standing now replaces it with nothing.
  Key& port = d.Get("backend_port");
  EXPECT_EQ(port.value, "");
  EXPECT_EQ(&d.Get("backend_port"), &port);
  EXPECT_EQ(String(file, d, home), "/cfg");
}

// Each round doubles a = %(k1)s%(k1)s, k1 = %(k2)s%(k2)s, ...; the expansion
// stops before the text would pass 1 MiB.
TEST(IniString, GrowthStopsAtTheLimit) {
  std::string text;
  for (int i = 0; i < 40; ++i) {
    // Numbering from 10 keeps every name at two digits, so each reference is 7 bytes long and the
    // sizes below come out exact. The 40 levels are far more than the limit allows, so it is the
    // size, not a missing key or the round count, that stops the expansion.
    std::string next = "%(k" + std::to_string(10 + i + 1) + ")s";
    text.append("k").append(std::to_string(10 + i)).append(" = ").append(next + next + "\n");
  }
  File file;
  ASSERT_TRUE(Parse(text, &file).ok());
  std::optional<std::string> got = lookup(file, "DEFAULT", "k10");
  ASSERT_TRUE(got.has_value());
  // After 16 rounds: 2^17 references of 7 bytes; one more would be 1.75 MiB.
  EXPECT_EQ(got->size(), 917504u);
  EXPECT_EQ(*got, repeat("%(k27)s", 131072));
}

TEST(IniString, LimitIsInclusive) {
  File file;
  file.Default().Set("a", "%(b)s");
  file.Default().Set("b", std::string(kMaxExpandedSize, 'x'));
  EXPECT_EQ(String(file, file.Default(), *file.Default().Find("a")).size(), kMaxExpandedSize);
  file.Default().Set("b", std::string(kMaxExpandedSize + 1, 'x'));
  // Values are stored with Set, without going through Parse. One byte over the limit, the
  // replacement is refused as a whole and the reference is returned unexpanded.
  EXPECT_EQ(String(file, file.Default(), *file.Default().Find("a")), "%(b)s");
}

// The limit counts the text after the last reference too: the value alone
// fits, value and tail together (1,100,005 bytes) would not.
TEST(IniString, LimitCountsTheTextAfterTheLastReference) {
  File file;
  file.Default().Set("a", std::string(600000, 'x'));
  const std::string b = "%(a)s" + std::string(500000, 'y');
  file.Default().Set("b", b);
  // The 600,000 bytes of a pass the check made inside the loop of replaceAll; only the final
  // check, which adds the 500,000 bytes of tail, goes over 1,048,576. All of b must then come back
  // unchanged.
  EXPECT_EQ(String(file, file.Default(), *file.Default().Find("b")), b);
}

// A short text fanning out to a large value must be refused before the result
// is built: here it would be 100 GiB.
TEST(IniString, FanOutStopsBeforeBuilding) {
  File file;
  file.Default().Set("a", repeat("%(b)s", 100000));
  file.Default().Set("b", std::string(kMaxExpandedSize, 'x'));
  // The size is checked before each append: the first copy of b fills the limit exactly and the
  // second is refused, so no more than 1 MiB is ever built.
  EXPECT_EQ(String(file, file.Default(), *file.Default().Find("a")), repeat("%(b)s", 100000));
}

// References made of many "%(" must neither confuse the matching nor make it
// slow: the name of the leftmost reference runs to the first ')'.
TEST(IniString, LongOddReferences) {
  const std::string name = repeat("%(", 100000);
  File file;
  file.Default().Set(name, "v");
  file.Default().Set("a", "%(" + name + ")s|%(" + name + ")s");
  // The text holds about 200,000 "%(" but only two ')', and replaceAll compares only at a ')', so
  // it makes just two long comparisons.
  EXPECT_EQ(String(file, file.Default(), *file.Default().Find("a")), "v|v");
}

// The two range rows next to the limits and the longer ones take different paths:
// 9223372036854775808 still fits the unsigned accumulator and is refused at the end, whereas
// 18446744073709551616 is 2^64 and sets the overflow flag. Digits are still checked after an
// overflow, so a long number ending in x is invalid rather than out of range. "0x" alone is too
// short to count as a prefix; it is read as octal and fails on the x.
TEST(IniParseInt, Forms) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* text;
    int64_t want;
    const char* error;
  } cases[] = {
      {"3", 3, ""},
      {"0x1f", 31, ""},
      {"0X1F", 31, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b11", 3, ""},
      {"0B11", 3, ""},
      {"1_000", 1000, ""},
      {"0x_1f", 31, ""},
      {"0_7", 7, ""},
      {"-2", -2, ""},
      {"+5", 5, ""},
      {"0", 0, ""},
      {"-0x10", -16, ""},
      {"9223372036854775807", kMax, ""},
      {"-9223372036854775807", kMin + 1, ""},
      {"-9223372036854775808", kMin, ""},
      {"9223372036854775808", kMax, "integer out of range"},
      {"-9223372036854775809", kMin, "integer out of range"},
      {"18446744073709551616", kMax, "integer out of range"},
      {"-0x1_0000_0000_0000_0000", kMin, "integer out of range"},
      {"08", 0, "invalid integer"},
      {"abc", 0, "invalid integer"},
      {"", 0, "invalid integer"},
      {"-", 0, "invalid integer"},
      {"1__0", 0, "invalid integer"},
      {"_1", 0, "invalid integer"},
      {"1_", 0, "invalid integer"},
      {"0x", 0, "invalid integer"},
      {"0x1_", 0, "invalid integer"},
      {"0b2", 0, "invalid integer"},
      {"12a", 0, "invalid integer"},
      {" 1", 0, "invalid integer"},
      {"--1", 0, "invalid integer"},
      {"99999999999999999999x", 0, "invalid integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // No row expects this number, so a ParseInt that failed without writing to its output would be
    // caught.
    int64_t got = 12345;
    EXPECT_EQ(ParseInt(c.text, &got).text(), c.error);
    EXPECT_EQ(got, c.want);
  }
}

TEST(IniInt, ReadsTheExpandedValue) {
  File file;
  ASSERT_TRUE(Parse("a = %(b)s\nb = 0x10", &file).ok());
  int64_t got = 0;
  // The stored text of a is a reference and no integer by itself; Int succeeds only because String
  // turns it into "0x10" before ParseInt sees it.
  ASSERT_TRUE(Int(file, file.Default(), *file.Default().Find("a"), &got).ok());
  EXPECT_EQ(got, 16);
}

}  // namespace
}  // namespace config::ini
