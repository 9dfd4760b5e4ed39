// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/scalar.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace yaml {
namespace {

// A resolved scalar as kind and text, for compact tables.
std::string Describe(std::string_view s) {
  Value v;
  if (!ResolvePlain(s, &v)) return "text";
  std::string out;
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return v.as_bool() ? "bool true" : "bool false";
    case Kind::kUint:
      return std::string("uint ").append(std::to_string(v.as_uint()));
    case Kind::kInt:
      return std::string("int ").append(std::to_string(v.as_int()));
    case Kind::kFloat:
      AppendFloat(v.as_float(), &out);
      return "float " + out;
    default:
      return "other";
  }
}

TEST(ScalarTest, ResolvePlain) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "null"},
      {"~", "null"},
      {"null", "null"},
      {"Null", "null"},
      {"NULL", "null"},
      {"nULL", "text"},
      {"true", "bool true"},
      {"True", "bool true"},
      {"TRUE", "bool true"},
      {"False", "bool false"},
      {"yes", "text"},
      {"off", "text"},
      {"y", "text"},
      {".inf", "float .inf"},
      {"-.INF", "float -.inf"},
      {".NaN", "float .nan"},
      {"+.inf", "text"},
      {"0", "uint 0"},
      {"-0", "int 0"},
      {"+0", "int 0"},
      {"0755", "uint 493"},
      {"-0755", "int -493"},
      {"0x1F", "uint 31"},
      {"0xff_ff", "uint 65535"},
      {"-0x1F", "int -31"},
      {"+0x1F", "text"},
      {"0o17", "uint 15"},
      {"0b101", "uint 5"},
      {"1_000", "uint 1000"},
      {"1_", "uint 1"},
      {"7", "uint 7"},
      {"-7", "int -7"},
      {"+7", "int 7"},
      {"00", "uint 0"},
      {"-00", "int 0"},
      {"1a", "text"},
      {"12-", "text"},
      {"-12a", "text"},
      {"+-1", "text"},
      {"--1", "text"},
      {"999999999999999999", "uint 999999999999999999"},
      {"-999999999999999999", "int -999999999999999999"},
      {"9999999999999999999", "uint 9999999999999999999"},
      {"-9999999999999999999", "int -9223372036854775808"},
      {"+9999999999999999999", "int 9223372036854775807"},
      {"18446744073709551615", "uint 18446744073709551615"},
      {"18446744073709551616", "uint 18446744073709551615"},
      {"+9223372036854775808", "int 9223372036854775807"},
      {"-9223372036854775808", "int -9223372036854775808"},
      {"-9223372036854775809", "int -9223372036854775808"},
      {"08", "text"},
      {"0o8", "text"},
      {"0b2", "text"},
      {"0x", "text"},
      {"0xg", "text"},
      {"1.5", "float 1.5"},
      {"+1.5", "float 1.5"},
      {"-0.0", "float -0.0"},
      {"00.25", "float 0.25"},
      {"+.5", "float 0.5"},
      {"-.", "text"},
      {"+.", "text"},
      {"1..5", "text"},
      {"1.5.", "text"},
      {"0.1234567890123", "float 0.1234567890123"},
      {"12345678901234.5", "float 1.23456789012345e+13"},
      {"1234567890123456.5", "float 1.2345678901234565e+15"},
      {"0.30000000000000004", "float 0.30000000000000004"},
      {"1.", "float 1.0"},
      {".5", "float 0.5"},
      {"-.5", "float -0.5"},
      {"1.5e3", "float 1500.0"},
      {"1.5E-3", "float 0.0015"},
      {"1.5e+3", "float 1500.0"},
      {"1e3", "text"},
      {"1.5e", "text"},
      {"1.2.3", "text"},
      {"-", "text"},
      {"+", "text"},
      {".", "text"},
      {"_", "text"},
      {"_1", "text"},
      {"1-2", "text"},
      {"12:30", "text"},
      {"2001-12-14", "text"},
      {"0.1.2", "text"},
      {"1e+", "text"},
      {"abc", "text"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Describe(in), want) << "'" << in << "'";
}

// Decimal fractions of every length up to 20 digits, with and without sign,
// read as the double nearest to them, the one the C library's strtod finds;
// a zero keeps its sign.
TEST(ScalarTest, DecimalFractionsReadAsTheNearestDouble) {
  std::mt19937_64 rng(20261222);
  for (int n = 0; n < 200000; ++n) {
    std::string s;
    switch (rng() % 3) {
      case 0:
        s.push_back('-');
        break;
      case 1:
        s.push_back('+');
        break;
    }
    size_t whole = static_cast<size_t>(rng() % 11), fraction = static_cast<size_t>(rng() % 11);
    if (whole + fraction == 0) whole = 1;
    // Now and then all nines or zeros, where rounding carries or a zero has
    // its sign.
    int kind = static_cast<int>(rng() % 8);
    auto digit = [&] {
      return kind == 0 ? '9' : kind == 1 ? '0' : static_cast<char>('0' + rng() % 10);
    };
    for (size_t i = 0; i < whole; ++i) s.push_back(digit());
    s.push_back('.');
    for (size_t i = 0; i < fraction; ++i) s.push_back(digit());
    Value v;
    ASSERT_TRUE(ResolvePlain(s, &v)) << s;
    ASSERT_EQ(v.kind(), Kind::kFloat) << s;
    double want = std::strtod(s.c_str(), nullptr);
    EXPECT_EQ(v.as_float(), want) << s;
    EXPECT_EQ(std::signbit(v.as_float()), std::signbit(want)) << s;
  }
}

TEST(ScalarTest, AppendFloat) {
  const std::pair<double, const char*> cases[] = {
      {3, "3.0"},
      {-3, "-3.0"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123456, "123456.0"},
      {999999.5, "999999.5"},
      {1e6, "1.0e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1.0e-05"},
      {1.25e-7, "1.25e-07"},
      {1e21, "1.0e+21"},
      {1e300, "1.0e+300"},
      {5e-324, "5.0e-324"},
      {std::numeric_limits<double>::infinity(), ".inf"},
      {-std::numeric_limits<double>::infinity(), "-.inf"},
      {std::numeric_limits<double>::quiet_NaN(), ".nan"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendFloat(in, &out);
    EXPECT_EQ(out, want);
    // The text reads back as the same number.
    Value back;
    ASSERT_TRUE(ResolvePlain(out, &back)) << out;
    ASSERT_EQ(back.kind(), Kind::kFloat) << out;
    if (!std::isnan(in)) {
      EXPECT_EQ(back.as_float(), in) << out;
      EXPECT_EQ(std::signbit(back.as_float()), std::signbit(in)) << out;
    }
  }
}

TEST(ScalarTest, Timestamps) {
  const std::pair<const char*, const char*> cases[] = {
      {"2001-12-14", "2001-12-14T00:00:00Z"},
      {"2001-1-2 3:04:05", "2001-01-02T03:04:05Z"},
      {"2001-12-14t21:59:43.10-05:00", "2001-12-14T21:59:43.1-05:00"},
      {"2001-12-14 21:59:43.10 -5", "2001-12-14T21:59:43.1-05:00"},
      {"2001-12-14T21:59:43+05:30", "2001-12-14T21:59:43+05:30"},
      {"2001-12-14T21:59:43+00:00", "2001-12-14T21:59:43Z"},
      {"2001-12-14T21:59:43.1234567891Z", "2001-12-14T21:59:43.123456789Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"0001-01-01", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59-12:00", "9999-12-31T23:59:59-12:00"},
  };
  for (const auto& [in, want] : cases) {
    Timestamp t;
    ASSERT_TRUE(ParseTimestamp(in, &t)) << in;
    std::string out;
    AppendTimestamp(t, &out);
    EXPECT_EQ(out, want) << in;
  }
  Timestamp t;
  ASSERT_TRUE(ParseTimestamp("1970-01-02T01:00:00+01:00", &t));
  EXPECT_EQ(t.seconds, 86400);
  EXPECT_EQ(t.offset, 3600);
  for (const char* bad :
       {"2001-02-29", "1900-02-29", "2001-13-01", "2001-12-14T25:00:00", "2001-12-14T10:00",
        "2001-12-14X", "01-12-14", "2001-12-14T10:00:00 EST", "2001-12-14T10:00:00+", ""}) {
    EXPECT_FALSE(ParseTimestamp(bad, &t)) << bad;
  }
}

TEST(ScalarTest, Base64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"aGk=", "hi"},
      {"aGk", nullptr},
      {"aGVsbG8=", "hello"},
      {"aGVs\n bG8h", "hello!"},
      {"YQ==", "a"},
      {"YQ==YQ==", nullptr},
      {"Y===", nullptr},
      {"*AAA", nullptr},
      {"AA=A", nullptr},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    bool ok = DecodeBase64(in, &out);
    if (want == nullptr) {
      EXPECT_FALSE(ok) << in;
    } else {
      EXPECT_TRUE(ok) << in;
      EXPECT_EQ(out, want) << in;
    }
  }
}

TEST(ScalarTest, ParseWordAndFloat) {
  EXPECT_EQ(ParseWord("42"), 42);
  EXPECT_EQ(ParseWord("+42"), 42);
  EXPECT_EQ(ParseWord("-42"), -42);
  EXPECT_EQ(ParseWord(std::to_string(LONG_MAX)), LONG_MAX);
  EXPECT_EQ(ParseWord(std::to_string(LONG_MIN)), LONG_MIN);
  for (const char* zero :
       {"", "x", "1.5", "0x10", "1_000", "+-1", " 1", "9x", "99999999999999999999x"}) {
    EXPECT_EQ(ParseWord(zero), 0) << zero;
  }
  EXPECT_EQ(ParseWord("99999999999999999999"), LONG_MAX);
  EXPECT_EQ(ParseWord("+99999999999999999999"), LONG_MAX);
  EXPECT_EQ(ParseWord("-99999999999999999999"), LONG_MIN);
  const std::pair<const char*, double> floats[] = {
      {"3", 3.0},      {"-2.5", -2.5}, {"+1e3", 1000.0},
      {"1_0.5", 10.5}, {".5", 0.5},    {"1e999", INFINITY},
  };
  for (const auto& [in, want] : floats) {
    double d;
    ASSERT_TRUE(ParseFloat(in, &d)) << in;
    EXPECT_EQ(d, want) << in;
  }
  double d;
  EXPECT_TRUE(ParseFloat("+.inf", &d) && std::isinf(d) && d > 0);
  EXPECT_TRUE(ParseFloat(".NaN", &d) && std::isnan(d));
  for (const char* bad : {"", "x", "inf", "nan", "1.2.3", "_1", "0x10", "++1"}) {
    EXPECT_FALSE(ParseFloat(bad, &d)) << bad;
  }
}

// True when s, written as a plain scalar, would not read back as the text s
// in a YAML 1.1 reader as PyYAML implements it: its patterns type s
// (Yaml11Typed), or s holds a character that its pure-Python loader refuses
// in a plain scalar or that ends one there (a control character, tab and
// line breaks among them, DEL, a character that MustEscape names, bytes that
// are not UTF-8). Indicators and blanks at the ends, ": " and "#" are the
// writer's own rules and are not looked at here. The characters are checked
// one by one, apart from the writer's own scan.
bool Yaml11ReadsOtherwise(std::string_view s) {
  if (s.empty() || Yaml11Typed(s)) return true;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c < 0x80) continue;
    uint32_t cp;
    size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0 || MustEscape(cp)) return true;
    i += len - 1;
  }
  return false;
}

// Texts a YAML 1.1 reader would not read back plain as the same text, and
// their near misses, which it would.
TEST(ScalarTest, Yaml11ReadsOtherwise) {
  const char* const typed[] = {
      // Words.
      "",
      "~",
      "null",
      "NULL",
      "yes",
      "Yes",
      "YES",
      "no",
      "NO",
      "on",
      "On",
      "off",
      "OFF",
      "true",
      "False",
      "FALSE",
      "<<",
      "=",
      // Integers.
      "0",
      "-0",
      "+0",
      "7",
      "+5",
      "-12",
      "1_000",
      "1_",
      "0_",
      "0755",
      "-0755",
      "0_7",
      "0b101",
      "+0b101",
      "-0b1_0",
      "0b_",
      "0x1F",
      "+0x1F",
      "-0xff_FF",
      "0x_",
      "190:20:30",
      "1:20",
      "-1:20",
      "+1:20",
      "1_0:20",
      "1:2:3",
      "1:59",
      "1:05:09",
      // Floats.
      "1.5",
      "1.",
      "-1.",
      "+1.5",
      "1._",
      "1_0.2_5",
      "00.5",
      "1.5e+3",
      "1.5E-03",
      "+1.0e+6",
      ".5",
      ".5e+3",
      ".inf",
      "-.Inf",
      "+.inf",
      "+.Inf",
      "+.INF",
      ".nan",
      ".NaN",
      ".NAN",
      "1:20.5",
      "1:20.",
      "-1:20.5",
      "0:20.5",
      "190:20:30.15",
      // Timestamps, whether or not the date exists.
      "2024-01-15",
      "0000-00-00",
      "2001-02-30",
      "1234-56-78",
      "2024-01-15 10:20:30",
      "2024-01-15T10:20:30Z",
      "2024-1-5t1:02:03",
      "2024-01-15 \t 10:20:30.",
      "2024-01-15 10:20:30.25",
      "2001-12-14t21:59:43.10-05:00",
      "2001-12-14 21:59:43.10 -5",
      "2001-12-14 21:59:43 +05:30",
      "2001-12-14 21:59:43\tZ",
      // Characters refused in a plain scalar.
      "G28\tX",
      "echo 'done'\t>> /tmp/log",
      "a\tb",
      "x\ny",
      "x\ry",
      "a\x01",
      "a\x7f",
      "a\xc2\x85"
      "b",
      "a\xe2\x80\xa8"
      "b",
      "a\xef\xbb\xbf",
      "a\xef\xbf\xbe",
      "bad \xff byte",
      "\xc3",
      "longer plain text with a \t in it",
  };
  for (const char* s : typed) EXPECT_TRUE(Yaml11ReadsOtherwise(s)) << "'" << s << "'";
  const char* const text[] = {
      "y",
      "n",
      "Y",
      "N",
      "nULL",
      "yES",
      "tRUE",
      "onn",
      "<",
      "<<<",
      "==",
      "-",
      "+",
      ".",
      "_",
      "_1",
      "+_1",
      "-_1",
      "08",
      "09",
      "0_8",
      "0b",
      "0b2",
      "0x",
      "0xg",
      "0o17",
      "-0o17",
      "+0o17",
      "1e3",
      "1.5e3",
      "1.5e+",
      "1.5e_3",
      "1.e5",
      "-.5",
      "+.5",
      "._5",
      "-.nan",
      "+.nan",
      ".inf0",
      "1.2.3",
      "0:20",
      "1:60",
      "1:123",
      "1::2",
      "1:",
      ":20",
      "1:2x",
      "1:20.5e+3",
      "1:20.5.",
      "2024-01-15x",
      "2024-1-15",
      "2024-01-5",
      "24-01-15",
      "2024-01-15 ",
      "2024-01-15 10:20",
      "2024-01-15T10:20:30 ",
      "2024-01-15T10:20:3",
      "2024-01-15T10:20:30+",
      "2024-01-15T10:20:30+5:3",
      "2024-01-15T10:20:30z",
      "2024-01-15T123:20:30",
      "2024/01/15",
      "port",
      "AUTO",
      "/dev/ttyACM0",
      "a b",
      "caf\xc3\xa9 \xf0\x9f\x98\x80",
      "x\xc2\xa0y",
      "a longer text of plain words, with marks: and more",
      "http://x:80/y",
      "a:b",
  };
  for (const char* s : text) EXPECT_FALSE(Yaml11ReadsOtherwise(s)) << "'" << s << "'";
}

// The writer asks only Yaml11Typed, and only about texts whose first byte
// Yaml11PatternLead accepts; it finds the refused characters itself. So on
// a text without such characters, the whole rule must never say yes unless
// both halves do. Every first byte is tried in front of tails that are, or
// nearly are, numbers, dates and words, and random texts drawn mostly from
// the characters of those patterns fill the rest.
TEST(ScalarTest, Yaml11PatternLeadNeverHidesATypedText) {
  const std::string_view tails[] = {
      "",    "0",   "1",    "12",   "1:20", "1:20.5", "0-01-01", "024-1-2", "024-01-15",
      ".5",  "_0",  "x1F",  "b101", "inf",  "Inf",    "nan",     "e+5",     "<",
      "ull", "rue", "alse", "es",   "o",    "n",      "ff",      "UE",      "N",
      "~",   "=",   "0:00", "2.",   ".",    "00",     "0_1",     "9",
  };
  long typed = 0;
  auto check = [&](const std::string& s) {
    // The empty text is quoted before the rule is asked.
    if (s.empty() || !Yaml11ReadsOtherwise(s)) return;
    ++typed;
    EXPECT_TRUE(Yaml11PatternLead(s[0])) << "'" << s << "'";
    EXPECT_TRUE(Yaml11Typed(s)) << "'" << s << "'";
  };
  for (int c = 0x20; c < 0x7F; ++c) {
    for (std::string_view tail : tails) {
      // Appended, not built with operator+: GCC 12 at -O3 warns falsely of
      // an overlapping copy there (-Wrestrict).
      std::string s(1, static_cast<char>(c));
      s.append(tail);
      check(s);
    }
  }
  std::mt19937 rng(20261221);
  const std::string_view alphabet = "0123456789+-._:eExXbBoO .<=~yYnNtTfFaAlLsSuUrRiIZ/";
  for (int n = 0; n < 200000; ++n) {
    std::string s;
    size_t len = rng() % 12;
    for (size_t i = 0; i < len; ++i) {
      // Now and then any printable ASCII byte, mostly the patterns' own.
      s.push_back(rng() % 8 == 0 ? static_cast<char>(0x20 + rng() % 0x5F)
                                 : alphabet[rng() % alphabet.size()]);
    }
    check(s);
  }
  // The checks above said something: many texts were typed.
  EXPECT_GT(typed, 1000);
  // And the filter does leave the usual texts out.
  for (char c : std::string_view("aAbpPsSxz/_ \"\'")) EXPECT_FALSE(Yaml11PatternLead(c)) << c;
}

// ResolvePlain answers "text" from the first byte alone for the bytes that
// kPlainTypedLead leaves out; the whole rule must agree for every such byte
// in front of tails that would make a typed scalar behind any lead.
TEST(ScalarTest, PlainTypedLeadNeverHidesATypedScalar) {
  const std::string_view tails[] = {
      "",    "0",   "1",    "12",   "5_0", ".5",  "x1F", "o17", "b101", "ull", "ULL",
      "rue", "RUE", "alse", "ALSE", "inf", "nan", "Inf", "NaN", "e3",   "~",   ".inf",
  };
  long typed = 0;
  for (int c = 0; c < 256; ++c) {
    for (std::string_view tail : tails) {
      std::string s(1, static_cast<char>(c));
      s.append(tail);
      Value v;
      if (!ResolveTypedLead(s, &v)) continue;
      ++typed;
      EXPECT_TRUE(kPlainTypedLead[static_cast<unsigned char>(s[0])]) << "'" << s << "'";
    }
  }
  EXPECT_GT(typed, 50);
  // The usual first letters of text are left out.
  for (char c : std::string_view("aAbpPsSxzyYoO/_ \"\'<="))
    EXPECT_FALSE(kPlainTypedLead[static_cast<unsigned char>(c)]) << c;
}

TEST(ScalarTest, ParseBool) {
  const std::pair<const char*, bool> words[] = {
      {"true", true},   {"True", true}, {"TRUE", true}, {"tRuE", true},   {"yes", true},
      {"YES", true},    {"On", true},   {"on", true},   {"false", false}, {"FALSE", false},
      {"fAlSe", false}, {"no", false},  {"No", false},  {"off", false},   {"OFF", false},
  };
  for (const auto& [in, want] : words) {
    bool b = !want;
    EXPECT_TRUE(ParseBool(in, &b)) << in;
    EXPECT_EQ(b, want) << in;
  }
  for (const char* bad :
       {"", "y", "n", "1", "0", "maybe", "true ", " no", "truee", "offf", "nul"}) {
    bool b = true;
    EXPECT_FALSE(ParseBool(bad, &b)) << bad;
    EXPECT_TRUE(b) << bad;
  }
}

}  // namespace
}  // namespace yaml
