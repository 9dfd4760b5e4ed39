// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace yaml {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool IsNullWord(std::string_view s) {
  return s == "null" || s == "Null" || s == "NULL" || s == "~";
}

// Gives 1 for a true word, 0 for a false one and -1 for neither, so callers test for >= 0 before
// using the value. Mixed spellings such as "tRUE" give -1.
int BoolWord(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return 1;
  if (s == "false" || s == "False" || s == "FALSE") return 0;
  return -1;
}

// +1 or -1 for the infinity words, 0 for the NaN words, 2 for neither.
int InfNanWord(std::string_view s) {
  if (s == ".inf" || s == ".Inf" || s == ".INF") return 1;
  if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -1;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return 0;
  return 2;
}

// Needed because neither from_chars nor ParseDigits knows the separator: "1_000" becomes "1000".
std::string WithoutUnderscores(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (char c : s)
    if (c != '_') r.push_back(c);
  return r;
}

// Digits in base into *out, saturating at the top of uint64 (*overflow set).
// False when a digit does not belong to the base or there is none.
bool ParseDigits(std::string_view s, int base, uint64_t* out, bool* overflow) {
  // Reached by a bare prefix: "0x" passes IsNumberShape, and ParseNumber then leaves no digits.
  if (s.empty()) return false;
  uint64_t v = 0;
  *overflow = false;
  for (char c : s) {
    int d;
    if (IsDigit(c)) {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    // This is v * base + d > max turned around, so that the test itself cannot wrap. In base 10
    // with v = 1844674407370955161, d = 5 still fits and gives the maximum exactly, while d = 6
    // lowers the quotient by one and overflows.
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) /
                static_cast<uint64_t>(base)) {
      *overflow = true;
      // The loop goes on after saturating, because a later digit outside the base must still make
      // the whole text fail.
      v = std::numeric_limits<uint64_t>::max();
    } else if (!*overflow) {
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  *out = v;
  return true;
}

// A decimal text that from_chars found out of range: plus or minus infinity
// when it is too large, a zero of its sign when too small.
double OutOfRange(std::string_view s) {
  bool neg = !s.empty() && s[0] == '-';
  size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    bool eneg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '-' || es[0] == '+')) es.remove_prefix(1);
    for (char c : es) {
      // Growth stops once the exponent reaches 100000, so it stays below a million and a very long
      // exponent cannot overflow the sum.
      if (exp < 100000) exp = exp * 10 + (c - '0');
    }
    if (eneg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // Looks for the first digit that counts, past the sign and leading zeros. Its decimal place,
  // with the exponent added, gives the size of the number.
  size_t lead = ip.find_first_not_of("+-0");
  long long e10;
  if (lead != std::string_view::npos) {
    // For "123.4e400" the integer part has three digits, so the leading digit stands at 2 + 400 =
    // 402.
    e10 = static_cast<long long>(ip.size() - lead) - 1 + exp;
  } else {
    size_t z = fp.find_first_not_of('0');
    if (z == std::string_view::npos) return neg ? -0.0 : 0.0;
    // For "0.001e-400" two zeros follow the point, so the leading digit stands at -2 - 1 - 400 =
    // -403.
    e10 = -static_cast<long long>(z) - 1 + exp;
  }
  // The text is already known to be out of range, so the sign of e10 is enough: the largest and
  // smallest doubles lie hundreds of decimal places to either side of zero.
  double v = e10 > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return neg ? -v : v;
}

// A decimal floating-point text, sign allowed, no underscores, no words.
bool DecimalToDouble(std::string_view s, double* out) {
  std::string_view body = s;
  // from_chars accepts a leading "-" but not a leading "+".
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  if (body.empty() || body[0] == '+') return false;
  // Without this filter from_chars would also accept its own words, such as "inf" and "nan".
  for (char c : body) {
    if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '-' && c != '+') return false;
  }
  double v = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so "1.5e" and
  // "1.2.3" are refused only by this test.
  if (r.ptr != body.data() + body.size()) return false;
  if (r.ec == std::errc::result_out_of_range) {
    *out = OutOfRange(body);
  } else if (r.ec != std::errc()) {
    return false;
  } else {
    *out = v;
  }
  return true;
}

// Powers of ten that are exact doubles, for the short fractions.
constexpr double kExactPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Needs a non-empty s, as the first byte is read at once. The spelling sets the kind: a "." gives
// a float, an integer with a sign gives Int even for "+5", and one without gives Uint. On false
// *out is untouched.
bool ParseNumber(std::string_view s, Value* out) {
  // Most numbers are short decimals, read here in one pass: a sign or none,
  // then digits with at most one ".". Integers without a leading zero (or
  // a lone 0) and too short to overflow are done. So are fractions of at
  // most 15 digits: their digits as an integer and the power of ten of
  // their fraction are then exact doubles, and the quotient, rounded once,
  // is the double nearest to the text, as from_chars finds it. Anything
  // else takes the general way below.
  bool neg = s[0] == '-';
  bool sign = neg || s[0] == '+';
  size_t i = sign ? 1 : 0;
  size_t first = i;
  size_t dot = std::string_view::npos;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    // In unsigned arithmetic a byte below '0' wraps to a huge value, so the single test against 9
    // covers both ends of the digit range.
    unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d <= 9) {
      v = v * 10 + d;  // wraps only past 19 digits, which are not taken here
    } else if (s[i] == '.' && dot == std::string_view::npos) {
      dot = i;
    } else {
      break;
    }
  }
  // Counts digits only, and is meaningful once the scan has reached the end: "-12.5" has 5 - 1 - 1
  // = 3.
  size_t count = s.size() - first - (dot == std::string_view::npos ? 0 : 1);
  if (i == s.size() && count >= 1) {
    if (dot == std::string_view::npos) {
      // A leading zero is left to the general way because it means octal there. With 18 digits at
      // most, the value also fits int64, so both casts below keep it.
      if (count <= 18 && (s[first] != '0' || count == 1)) {
        if (!sign) {
          *out = Value::Uint(v);
        } else {
          *out = Value::Int(neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
        }
        return true;
      }
    } else if (count <= 15) {
      // For "-12.5" v is 125 and one digit follows the point, so 125 / 10 gives 12.5. The sign is
      // applied afterwards, which keeps "-0.0" a negative zero. At most 15 digits follow the
      // point, so the index stays within the table.
      double d = static_cast<double>(v) / kExactPow10[s.size() - dot - 1];
      *out = Value::Float(neg ? -d : d);
      return true;
    }
  }
  if (!IsNumberShape(s)) return false;
  // Copied only when there are underscores to drop.
  std::string copy;
  // t may come to view copy, so copy is declared outside the if and lives as long as t is used.
  std::string_view t = s;
  if (s.find('_') != std::string_view::npos) {
    copy = WithoutUnderscores(s);
    t = copy;
  }
  // A point is a sufficient mark of a float, since IsNumberShape lets an exponent follow only
  // after a point and allows no point in prefixed numbers.
  if (t.find('.') != std::string_view::npos) {
    double d;
    if (!DecimalToDouble(t, &d)) return false;
    *out = Value::Float(d);
    return true;
  }
  std::string_view digits(t);
  if (sign) digits.remove_prefix(1);
  int base = 10;
  // A second character is required so that a lone "0" stays decimal. "0x1F" is read in base 16 as
  // 31 and "0b101" in base 2 as 5.
  if (digits.size() >= 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
        base = 16;
        digits.remove_prefix(2);
        break;
      case 'o':
        base = 8;
        digits.remove_prefix(2);
        break;
      case 'b':
        base = 2;
        digits.remove_prefix(2);
        break;
      default:
        // A plain leading zero means octal, the same as "0o": "017" gives 15. "08" then fails in
        // ParseDigits, so the scalar is not a number.
        base = 8;
        digits.remove_prefix(1);
    }
  }
  uint64_t mag;
  bool overflow;
  // The overflow flag is not consulted, because too large a number is clamped and not refused:
  // 99999999999999999999 becomes the largest uint64.
  if (!ParseDigits(digits, base, &mag, &overflow)) return false;
  if (!sign) {
    *out = Value::Uint(mag);
    return true;
  }
  // Magnitudes above this are clamped. For -9223372036854775808 the magnitude is one past it, and
  // the minimum chosen below is then the exact value, reached without negating a number that int64
  // cannot hold.
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    *out = Value::Int(mag > kMaxPos ? std::numeric_limits<int64_t>::min()
                                    : -static_cast<int64_t>(mag));
  } else {
    *out =
        Value::Int(mag > kMaxPos ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(mag));
  }
  return true;
}

// Width is a minimum: 7 in width 2 gives "07", while a longer number is written whole. Digits come
// out lowest first, so they are buffered and then copied backwards.
void AppendDigits(unsigned v, int width, std::string* out) {
  char buf[12];
  int n = 0;
  // The body runs once even for zero, which therefore gets a digit of its own.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out->push_back('0');
  while (n > 0) out->push_back(buf[--n]);
}

// Days from 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
// March, so the leap day falls at the end of a year and no month table is needed. The caller must
// pass a valid date, as nothing is checked.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down. January of year 0
  // becomes y = -1, which gives era -1 and year 399 within it.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before a month counted from March as 0: April is 1, and (153 + 2)
  // / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and doe is 135080, so 584388
  // + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same eras and March-based years. Day 0 gives era 4, year
// 369 of the era and month 10 from March, which is January 1970 once the year is moved on.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far, so that dividing by 365 gives the year. The last term
  // matters only on day 146096, the leap day that ends an era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Reads between min and max digits at s[*i] into *v.
bool TakeDigits(std::string_view s, size_t* i, int min, int max, unsigned* v) {
  int n = 0;
  *v = 0;
  while (*i < s.size() && n < max && IsDigit(s[*i])) {
    *v = *v * 10 + static_cast<unsigned>(s[*i] - '0');
    ++*i;
    ++n;
  }
  // *i has moved even when there were too few digits, so a caller must give up on false. A run
  // longer than max leaves its next digit for the caller's following test to refuse.
  return n >= min;
}

// "=" gives -1 like any foreign character, so DecodeBase64 deals with padding before asking.
int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (IsDigit(c)) return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Checks the shape, not the value: "0b9" and "0x" pass here and are refused by ParseDigits, and
// "1.0e" is refused by DecimalToDouble.
bool IsNumberShape(std::string_view s) {
  if (s.empty() || s[0] == '_') return false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') i = 1;
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'o' || s[i + 1] == 'b')) {
    // Prefixed numbers may take a "-" but no "+": "-0x1F" passes and "+0x1F" is text.
    if (s[0] == '+') return false;
    bool hex = s[i + 1] == 'x';
    for (size_t j = i + 2; j < s.size(); ++j) {
      char c = s[j];
      if (c == '_' || IsDigit(c) || (hex && IsHexDigit(c))) continue;
      return false;
    }
    return true;
  }
  bool dot = false, exp = false, digit = false;
  for (size_t j = i; j < s.size(); ++j) {
    char c = s[j];
    if (IsDigit(c)) {
      digit = true;
    } else if (c == '_') {
    } else if (c == '.') {
      if (dot || exp) return false;
      dot = true;
    } else if (c == 'e' || c == 'E') {
      // An exponent needs a point before it, so "1.0e5" is a number and "1e5" is text. AppendFloat
      // relies on this when it adds ".0".
      if (!dot || exp) return false;
      exp = true;
      // The sign is stepped over here because anywhere else after the start it makes the text
      // fail.
      if (j + 1 < s.size() && (s[j + 1] == '+' || s[j + 1] == '-')) ++j;
    } else {
      return false;
    }
  }
  // Keeps a lone "-", "." or "-." from passing as a number.
  return digit;
}

// False means that the scalar is plain text, and *out is then left as it was.
bool ResolveTypedLead(std::string_view s, Value* out) {
  if (s.empty()) {
    *out = Value::Null();
    return true;
  }
  // The first byte tells which of the kinds the scalar can be at all;
  // numbers, the most frequent, are told first.
  if (IsDigit(s[0])) return ParseNumber(s, out);
  switch (s[0]) {
    case 'n':
    case 'N':
    case '~':
      if (!IsNullWord(s)) return false;
      *out = Value::Null();
      return true;
    case 't':
    case 'T':
    case 'f':
    case 'F':
      if (int b = BoolWord(s); b >= 0) {
        *out = Value::Bool(b == 1);
        return true;
      }
      return false;
    case '.':
    case '-':
      // The words are tried before numbers, since ParseNumber would refuse their letters. A result
      // of 2 matches no case and goes on to ParseNumber, as "-5" and ".5" do.
      switch (InfNanWord(s)) {
        case 1:
          *out = Value::Float(std::numeric_limits<double>::infinity());
          return true;
        case -1:
          *out = Value::Float(-std::numeric_limits<double>::infinity());
          return true;
        case 0:
          *out = Value::Float(std::numeric_limits<double>::quiet_NaN());
          return true;
      }
      return ParseNumber(s, out);
    case '+':
      return ParseNumber(s, out);
    default:
      return false;
  }
}

bool IsReservedWord(std::string_view s) {
  // The longest words, such as "false" and "-.inf", have five characters, so longer text needs no
  // comparison.
  if (s.size() > 5) return false;
  if (IsNullWord(s) || BoolWord(s) >= 0 || InfNanWord(s) != 2) return true;
  static constexpr std::string_view kOld[] = {
      "y",  "Y",  "yes", "Yes", "YES", "n",   "N",   "no",
      "No", "NO", "on",  "On",  "ON",  "off", "Off", "OFF",
  };
  for (std::string_view w : kOld)
    if (s == w) return true;
  return false;
}

// Gives the byte length of the sequence at i, or 0 if it is malformed, and sets *cp only on
// success. i must lie within s. ASCII bytes also give 0, so a caller has to handle them itself.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len;
  uint32_t v;
  // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so starting at 0xC2 spares two-byte
  // sequences the check below.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    // Each further byte adds six bits: E2 82 AC goes from 2 to 130 to 8364, which is U+20AC.
    v = (v << 6) | (d & 0x3F);
  }
  // Refuses longer encodings than needed, values above U+10FFFF and surrogates. E0 80 80, for
  // instance, has valid bytes but decodes to 0.
  if ((len == 3 && v < 0x800) || (len == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *cp = v;
  return len;
}

// Covers the C1 controls, the line and paragraph separators, the byte order mark and two
// noncharacters. ASCII controls give false here.
bool MustEscape(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
         cp == 0xFFFE || cp == 0xFFFF;
}

namespace {

// The YAML 1.1 patterns below are PyYAML's implicit resolvers, each matched
// against the whole text; the comments give them as regular expressions.

// [0-9_]* from *i on.
void SkipDigitsAndUnderscores(std::string_view s, size_t* i) {
  while (*i < s.size() && (IsDigit(s[*i]) || s[*i] == '_')) ++*i;
}

// (?:[eE][-+][0-9]+)? from i to the end of s. The exponent needs its sign.
bool ExponentToEnd(std::string_view s, size_t i) {
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  // Steps past the "e" and then tests the sign. "1.0e+5" matches and "1.0e5" does not, although
  // ParseNumber reads both as floats.
  if (++i == s.size() || (s[i] != '+' && s[i] != '-')) return false;
  if (++i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (!IsDigit(s[i])) return false;
  return true;
}

// int:   [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(?:0|[1-9][0-9_]*)
//        | [-+]?0x[0-9a-fA-F_]+ | [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
// float: [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)? | \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
//        | [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(?:inf|Inf|INF)
//        | \.(?:nan|NaN|NAN)
bool Yaml11Number(std::string_view s) {
  // s must not be empty, as its first byte is read before any test.
  bool sign = s[0] == '+' || s[0] == '-';
  std::string_view t = s.substr(sign ? 1 : 0);
  if (t.empty()) return false;
  if (t[0] == '.') {
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
    if (sign) return false;  // the other forms after a "." take no sign
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
    if (t.size() < 2 || !IsDigit(t[1])) return false;
    size_t j = 2;
    SkipDigitsAndUnderscores(t, &j);
    return ExponentToEnd(t, j);
  }
  if (!IsDigit(t[0])) return false;
  // Only these two prefixes exist in the patterns. "0o17" goes on to the test for ":" and fails
  // there, so it is text to a 1.1 reader.
  if (t[0] == '0' && t.size() >= 2 && (t[1] == 'b' || t[1] == 'x')) {
    std::string_view digits = t.substr(2);
    std::string_view allowed = t[1] == 'b' ? "01_" : "0123456789abcdefABCDEF_";
    return !digits.empty() && digits.find_first_not_of(allowed) == std::string_view::npos;
  }
  size_t j = 1;
  SkipDigitsAndUnderscores(t, &j);
  if (j == t.size()) {
    // 0, a decimal not beginning with 0, or an octal one that does.
    return t[0] != '0' || t.find_first_not_of("01234567_") == std::string_view::npos;
  }
  if (t[j] == '.') {
    SkipDigitsAndUnderscores(t, &++j);
    return ExponentToEnd(t, j);
  }
  if (t[j] != ':') return false;
  // Base 60: every group is ":" and one digit, or two of which the first is
  // 0 to 5.
  while (j < t.size() && t[j] == ':') {
    size_t k = j + 1;
    size_t n = 0;
    while (k + n < t.size() && IsDigit(t[k + n])) ++n;
    // "12:30:45" passes, while "12:60" and "12:345" do not.
    if (n == 0 || n > 2 || (n == 2 && t[k] > '5')) return false;
    j = k + n;
  }
  if (j == t.size()) return t[0] != '0';  // the integer form begins with 1 to 9
  // With a fraction the first group may begin with 0: "0:30.5" matches as a float where "0:30" is
  // no integer.
  if (t[j] != '.') return false;
  SkipDigitsAndUnderscores(t, &++j);
  return j == t.size();
}

// timestamp: [0-9]{4}-[0-9]{2}-[0-9]{2}
//            | [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}(?:[Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}
//              (?:\.[0-9]*)?(?:[ \t]*(?:Z|[-+][0-9]{1,2}(?::[0-9]{2})?))?
// No date is checked: the pattern alone decides.
bool Yaml11Timestamp(std::string_view s) {
  size_t i = 0;
  // Takes as many digits as it can up to max and moves i even when it then fails, so a failure has
  // to end the match.
  auto digits = [&](size_t min, size_t max) {
    size_t n = 0;
    while (i < s.size() && n < max && IsDigit(s[i])) {
      ++i;
      ++n;
    }
    return n >= min;
  };
  auto take = [&](char c) {
    if (i == s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  if (!digits(4, 4) || !take('-')) return false;
  size_t month = i;
  if (!digits(1, 2) || !take('-')) return false;
  size_t day = i;
  if (!digits(1, 2)) return false;
  // A date alone needs two digits for both month and day, the 3 counting the month and its "-".
  // "2024-1-5" therefore matches only when a time follows.
  if (i == s.size()) return day - month == 3 && i - day == 2;
  if (s[i] == 'T' || s[i] == 't') {
    ++i;
  } else if (IsBlank(s[i])) {
    while (i < s.size() && IsBlank(s[i])) ++i;
  } else {
    return false;
  }
  if (!digits(1, 2) || !take(':') || !digits(2, 2) || !take(':') || !digits(2, 2)) return false;
  // The result can be ignored because a minimum of 0 cannot fail: "12:00:00." is allowed by the
  // pattern.
  if (take('.')) digits(0, s.size());
  if (i == s.size()) return true;
  while (i < s.size() && IsBlank(s[i])) ++i;
  // Text is left at this point, so a zone has to follow. Blanks alone after the seconds do not
  // match.
  if (!take('Z')) {
    if (!take('+') && !take('-')) return false;
    if (!digits(1, 2)) return false;
    // The minutes of a zone are optional, but once a ":" is taken two digits must follow.
    if (take(':') && !digits(2, 2)) return false;
  }
  return i == s.size();
}

// The null words and PyYAML's boolean words.
bool Yaml11Word(std::string_view s) {
  // Unlike IsReservedWord this leaves out the single letters, so "y" and "n" count as text here.
  if (IsNullWord(s) || BoolWord(s) >= 0) return true;
  static constexpr std::string_view kOld[] = {
      "yes", "Yes", "YES", "no", "No", "NO", "on", "On", "ON", "off", "Off", "OFF",
  };
  for (std::string_view w : kOld)
    if (s == w) return true;
  return false;
}

}  // namespace

// True when some implicit pattern matches, so that a 1.1 reader would not take the plain text as a
// string. Only the spelling counts: "2024-99-99" is true.
bool Yaml11Typed(std::string_view s) {
  if (s.empty()) return true;  // null
  // The patterns only apply to texts that begin with one of these.
  switch (s[0]) {
    case 'y':
    case 'Y':
    case 'n':
    case 'N':
    case 't':
    case 'T':
    case 'f':
    case 'F':
    case 'o':
    case 'O':
    case '~':
      // The words have five letters at most.
      if (s.size() <= 5 && Yaml11Word(s)) return true;
      break;
    case '<':
      if (s == "<<") return true;
      break;
    case '=':
      if (s.size() == 1) return true;
      break;
    case '+':
    case '-':
    case '.':
      if (Yaml11Number(s)) return true;
      break;
    default:
      if (IsDigit(s[0]) && (Yaml11Number(s) || Yaml11Timestamp(s))) return true;
  }
  return false;
}

// Stricter than Yaml11Typed: the text must also convert to a value. An impossible date matches a
// pattern but gives false here.
bool Yaml11Reads(std::string_view s) {
  // Most text is told apart by its first byte, looked up in a table: keys
  // and texts are asked about one after the other.
  static constexpr std::array<uint8_t, 256> kLead = [] {
    std::array<uint8_t, 256> lead{};
    // The table holds 0 for bytes that begin no pattern, 1 for those that begin only short words
    // and 2 for those that may begin longer text.
    for (size_t c = 0; c < 0x100; ++c) {
      if (Yaml11PatternLead(static_cast<char>(c))) lead[c] = 1;
      // Numbers and points in time, the only patterns past five bytes.
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') lead[c] = 2;
    }
    return lead;
  }();
  if (s.empty()) return true;  // null
  uint8_t lead = kLead[static_cast<unsigned char>(s[0])];
  if (lead == 0 || (lead == 1 && s.size() > 5)) return false;
  // "<<" and "=" match patterns of their own but stand for no ordinary value, so they are taken
  // out before the general test.
  if (s == "<<" || s == "=" || !Yaml11Typed(s)) return false;
  std::string_view t = s.substr(s[0] == '-' || s[0] == '+' ? 1 : 0);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'b')) {
    // 0x_ has the pattern, but no digits to convert.
    return t.find_first_not_of('_', 2) != std::string_view::npos;
  }
  if (!IsDigit(s[0]) || !Yaml11Timestamp(s)) return true;
  Timestamp time;
  // The pattern lets "2023-02-29" through, so the calendar is checked here. Year 0000 is refused
  // apart, because ParseTimestamp accepts it while Python's dates begin with year 1.
  return ParseTimestamp(s, &time) && s.substr(0, 4) != "0000";
}

// Tells whether PyYAML would get from s the very number held in v, which is meant to be this
// reader's value for s. Text that differs in kind, size or sign of zero gives false. s must not be
// empty.
bool Yaml11SameNumber(std::string_view s, const Value& v) {
  // The usual numbers, which both readers take alike: up to 15 digits, at
  // most one "." after the first, an unsigned integer without a leading
  // zero. This reader divides such a fraction's digits by a power of ten,
  // both exact, which rounds as the Python reader's conversion does.
  if (s.size() <= 16 && (v.kind() == Kind::kUint || v.kind() == Kind::kFloat)) {
    size_t dot = s.size();
    bool digits = IsDigit(s[0]);
    for (size_t i = 1; i < s.size() && digits; ++i) {
      if (s[i] == '.' && dot == s.size()) {
        dot = i;
      } else {
        digits = IsDigit(s[i]);
      }
    }
    // A float needs a point to have been found. Integers with a leading zero go the long way,
    // where the octal value is compared.
    if (digits && (v.kind() == Kind::kUint ? s[0] != '0' || s.size() == 1 : dot < s.size())) {
      return true;
    }
  }
  if (!Yaml11Number(s)) return false;
  std::string copy;
  std::string_view t = s;
  if (s.find('_') != std::string_view::npos) {
    copy = WithoutUnderscores(s);
    t = copy;
  }
  bool neg = t[0] == '-';
  std::string_view digits = t.substr(t[0] == '-' || t[0] == '+' ? 1 : 0);
  if (digits.find(':') != std::string_view::npos) return false;  // base 60: text here
  if (digits.find('.') != std::string_view::npos) {
    if (v.kind() != Kind::kFloat) return false;
    double d;
    // The sign has been taken off, so the word can only be an infinity or a NaN; the minus is
    // applied below, together with that of ordinary numbers.
    if (int w = InfNanWord(digits); w != 2) {
      d = w == 0 ? std::numeric_limits<double>::quiet_NaN()
                 : std::numeric_limits<double>::infinity();
    } else if (!DecimalToDouble(digits, &d)) {
      return false;
    }
    if (neg) d = -d;
    double ours = v.as_float();
    // NaN does not equal itself, so two NaNs have to be matched apart.
    if (std::isnan(d) || std::isnan(ours)) return std::isnan(d) && std::isnan(ours);
    // The sign bits tell 0.0 from -0.0, which compare as equal.
    return d == ours && std::signbit(d) == std::signbit(ours);
  }
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0') {
    // Yaml11Number has already refused "0o", so a leading zero without "b" or "x" means octal.
    base = digits[1] == 'b' ? 2 : digits[1] == 'x' ? 16 : 8;
    digits.remove_prefix(base == 8 ? 1 : 2);
  }
  uint64_t mag;
  bool overflow;
  // Python integers have no upper limit while this reader clamps, so a number past uint64 cannot
  // be the same in both.
  if (!ParseDigits(digits, base, &mag, &overflow) || overflow) return false;
  switch (v.kind()) {
    case Kind::kUint:
      return !neg && v.as_uint() == mag;
    case Kind::kInt:
      // Subtracting from 0 in unsigned arithmetic avoids negating the minimum: a magnitude of 2^63
      // turns into exactly that value. Anything larger was clamped by this reader and so is not
      // the same number.
      if (neg) return mag <= uint64_t{1} << 63 && v.as_int() == static_cast<int64_t>(0 - mag);
      return mag <= static_cast<uint64_t>(INT64_MAX) && v.as_int() == static_cast<int64_t>(mag);
    default:
      return false;
  }
}

// Answers for text under an explicit tag, where the implicit patterns play no part. Names not
// handled here count as read alike.
bool TaggedReadsAlike(std::string_view name, std::string_view s) {
  if (name == "binary") return false;
  if (name == "int") {
    std::string_view d = s;
    if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
    // Only plain decimals qualify: a leading zero, a prefix or an underscore gives false, and a
    // lone "0" passes.
    if (d.empty() || (d[0] == '0' && d.size() > 1) ||
        d.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    long w = 0;
    // The sign is already gone, so the most negative long also counts as out of range.
    auto r = std::from_chars(d.data(), d.data() + d.size(), w);
    return r.ec == std::errc();
  }
  if (name == "timestamp") {
    // The time follows the date after a "T" or blanks; a zone, "Z" or a
    // sign, ends it.
    size_t time = s.find_first_of("Tt \t", 8);
    return time != std::string_view::npos && s.find_first_of("Z+-", time) != std::string_view::npos;
  }
  return true;
}

// Accepts any capitalisation and also yes, no, on and off, all of which is wider than BoolWord.
// *out is set only on success.
bool ParseBool(std::string_view s, bool* out) {
  char lower[5];
  // Guards the writes into lower, whose five bytes fit the longest word, "false".
  if (s.size() > sizeof lower) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view w(lower, s.size());
  if (w == "true" || w == "yes" || w == "on") {
    *out = true;
    return true;
  }
  if (w == "false" || w == "no" || w == "off") {
    *out = false;
    return true;
  }
  return false;
}

// Text that is no integer gives 0, which a caller cannot tell from a written "0". Numbers out of
// range are clamped to the nearest long.
long ParseWord(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // from_chars would take the "-" left after a "+", and "+-5" would be read as -5.
    if (s.empty() || s[0] == '-') return 0;
  }
  long v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // Tested before the range, so a number too long for long that ends in other text gives 0 and not
  // a limit.
  if (r.ptr != s.data() + s.size()) return 0;
  if (r.ec == std::errc::result_out_of_range) {
    return s[0] == '-' ? std::numeric_limits<long>::min() : std::numeric_limits<long>::max();
  }
  if (r.ec != std::errc()) return 0;
  return v;
}

// Wider than the resolver: integers and exponents without a point, such as "1e5", are floats here,
// and so is "+.inf".
bool ParseFloat(std::string_view s, double* out) {
  // w is 1 or -1 for the infinities, so multiplying by it sets the sign.
  if (int w = InfNanWord(s); w != 2) {
    *out = w == 0 ? std::numeric_limits<double>::quiet_NaN()
                  : w * std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "+.inf" || s == "+.Inf" || s == "+.INF") {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  // Has to come before underscores are dropped, or "_1" would turn into "1".
  if (s.empty() || s[0] == '_') return false;
  return DecimalToDouble(WithoutUnderscores(s), out);
}

// Stores the moment in UTC and keeps the zone offset beside it, from which AppendTimestamp
// restores the local time. A time without a zone is taken as UTC. *out is written only once the
// whole text has been accepted.
bool ParseTimestamp(std::string_view s, Timestamp* out) {
  size_t i = 0;
  unsigned year, month, day, hour = 0, min = 0, sec = 0;
  if (!TakeDigits(s, &i, 4, 4, &year) || i >= s.size() || s[i++] != '-') return false;
  if (!TakeDigits(s, &i, 1, 2, &month) || i >= s.size() || s[i++] != '-') return false;
  if (!TakeDigits(s, &i, 1, 2, &day)) return false;
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month was checked above, so the index is valid. February gets its extra day only in a leap
  // year: 2024-02-29 passes and 2023-02-29 does not.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  int32_t nanos = 0;
  int32_t offset = 0;
  if (i < s.size()) {
    if (s[i] == 'T' || s[i] == 't') {
      ++i;
    } else if (IsBlank(s[i])) {
      while (i < s.size() && IsBlank(s[i])) ++i;
    } else {
      return false;
    }
    if (!TakeDigits(s, &i, 1, 2, &hour) || i >= s.size() || s[i++] != ':') return false;
    if (!TakeDigits(s, &i, 2, 2, &min) || i >= s.size() || s[i++] != ':') return false;
    if (!TakeDigits(s, &i, 2, 2, &sec)) return false;
    if (hour > 23 || min > 59 || sec > 59) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      int n = 0;
      while (i < s.size() && IsDigit(s[i])) {
        // Digits after the ninth are read but dropped without rounding, which also keeps nanos
        // within int32.
        if (n < 9) {
          nanos = nanos * 10 + (s[i] - '0');
          ++n;
        }
        ++i;
      }
      // Scales a short fraction to nanoseconds: ".5" is read as 5 and becomes 500000000.
      for (; n < 9; ++n) nanos *= 10;
    }
    while (i < s.size() && IsBlank(s[i])) ++i;
    // The zone is optional even after blanks, so trailing blanks are accepted here although
    // Yaml11Timestamp refuses them.
    if (i < s.size()) {
      if (s[i] == 'Z') {
        ++i;
      } else if (s[i] == '+' || s[i] == '-') {
        int sign = s[i++] == '-' ? -1 : 1;
        unsigned oh, om = 0;
        if (!TakeDigits(s, &i, 1, 2, &oh)) return false;
        if (i < s.size() && s[i] == ':') {
          ++i;
          if (!TakeDigits(s, &i, 2, 2, &om)) return false;
        }
        if (oh > 23 || om > 59) return false;
        offset = sign * static_cast<int32_t>(oh * 3600 + om * 60);
      } else {
        return false;
      }
    }
    if (i != s.size()) return false;
  }
  // The offset is subtracted to reach UTC: 1970-01-01T05:30:00+05:30 gives 19800 - 19800 = 0.
  out->seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + min * 60 + sec - offset;
  out->nanos = nanos;
  out->offset = offset;
  return true;
}

// Replaces what *out held, and may leave part of the bytes there on failure. Blanks and line
// breaks are skipped anywhere, but the last group must be padded to four.
bool DecodeBase64(std::string_view s, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int n = 0;    // digits in the current group of four
  int pad = 0;  // "=" seen
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      // One digit carries only six bits, less than a byte, so padding can begin no sooner than the
      // third place.
      if (n < 2) return false;
      ++pad;
      ++n;
    } else {
      int d = Base64Digit(c);
      if (d < 0 || pad > 0) return false;
      acc = (acc << 6) | static_cast<uint32_t>(d);
      ++n;
    }
    if (n == 4) {
      // Padding added no bits to acc, so the shift moves the digits to where a full group has
      // them. For "TQ==" acc is 1232, and shifted by 12 its top byte is 77, the letter "M".
      acc <<= 6 * pad;
      out->push_back(static_cast<char>(acc >> 16));
      if (pad < 2) out->push_back(static_cast<char>(acc >> 8));
      if (pad < 1) out->push_back(static_cast<char>(acc));
      acc = 0;
      n = 0;
      if (pad > 0) pad = 3;  // nothing but blanks may follow
    } else if (pad == 3) {
      return false;
    }
  }
  // A group left open means missing padding: "TQ" fails.
  return n == 0;
}

// Writes the shortest digits that read back as the same double, with a point in every finite
// number so that it does not turn into an integer or text.
void AppendFloat(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append(".nan");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? ".inf" : "-.inf");
    return;
  }
  // One shortest conversion gives the digits and the exponent; the fixed
  // form is laid out from them, as its shortest digits are the same ones
  // for every exponent that takes it.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = sci.rfind('e');
  int exp = 0;
  // to_chars puts a sign after the "e" in each case, so the exponent's digits begin two places on.
  for (size_t i = e + 2; i < sci.size(); ++i) exp = exp * 10 + (sci[i] - '0');
  if (sci[e + 1] == '-') exp = -exp;
  std::string_view mant = sci.substr(0, e);
  // Plain notation serves exponents from -4 to 5: 100000 gives "100000.0", while a million gives
  // "1.0e+06".
  if (exp < -4 || exp >= 6) {
    out->append(mant);
    // A point before the exponent, so that the text reads back as a number
    // with a point: 1e+06 would be text.
    if (mant.find('.') == std::string_view::npos) out->append(".0");
    out->append(sci.substr(e));
    return;
  }
  char digits[24];
  size_t n = 0;
  for (char c : mant) {
    if (IsDigit(c)) digits[n++] = c;
  }
  char fixed[48];
  size_t k = 0;
  if (mant[0] == '-') fixed[k++] = '-';
  if (exp < 0) {
    fixed[k++] = '0';
    fixed[k++] = '.';
    // For 1.25e-03 the loop adds two zeros after "0.", and the digits 125 complete "0.00125".
    for (int z = -1; z > exp; --z) fixed[k++] = '0';
    for (size_t i = 0; i < n; ++i) fixed[k++] = digits[i];
  } else {
    size_t whole = static_cast<size_t>(exp) + 1;
    // Fills up with zeros when the digits end before the point: 1.5e+03 has digits 15 and four
    // whole places, giving "1500".
    for (size_t i = 0; i < whole; ++i) fixed[k++] = i < n ? digits[i] : '0';
    fixed[k++] = '.';
    if (n > whole) {
      for (size_t i = whole; i < n; ++i) fixed[k++] = digits[i];
    } else {
      // Without this zero after the point, a whole number would end in a bare ".".
      fixed[k++] = '0';
    }
  }
  out->append(fixed, k);
}

void AppendTimestamp(const Timestamp& t, std::string* out) {
  int64_t local = t.seconds + t.offset;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative rest. One second before
  // it becomes day -1 with 86399 seconds, which is 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  // ParseTimestamp reads years of exactly four digits, so those in this range are padded to that
  // width.
  if (y >= 0 && y <= 9999) {
    AppendDigits(static_cast<unsigned>(y), 4, out);
  } else {
    AppendInteger(y, out);
  }
  out->push_back('-');
  AppendDigits(m, 2, out);
  out->push_back('-');
  AppendDigits(d, 2, out);
  out->push_back('T');
  AppendDigits(static_cast<unsigned>(rem / 3600), 2, out);
  out->push_back(':');
  AppendDigits(static_cast<unsigned>(rem / 60 % 60), 2, out);
  out->push_back(':');
  AppendDigits(static_cast<unsigned>(rem % 60), 2, out);
  if (t.nanos != 0) {
    unsigned ns = static_cast<unsigned>(t.nanos);
    int width = 9;
    // Drops trailing zeros and narrows the width with them, so leading zeros survive: 1000000 ns
    // becomes 1 in width 3, written ".001". The loop ends only because nanos is not zero.
    while (ns % 10 == 0) {
      ns /= 10;
      --width;
    }
    out->push_back('.');
    AppendDigits(ns, width, out);
  }
  if (t.offset == 0) {
    out->push_back('Z');
    return;
  }
  // The sign is written apart, so that hours and minutes come from the magnitude: -19800 gives
  // "-05:30". Seconds in an offset are not written.
  unsigned off = static_cast<unsigned>(t.offset < 0 ? -t.offset : t.offset);
  out->push_back(t.offset < 0 ? '-' : '+');
  AppendDigits(off / 3600, 2, out);
  out->push_back(':');
  AppendDigits(off / 60 % 60, 2, out);
}

// Appends text exactly as it is held, with no quotes or escapes, so a caller has to decide about
// those first. False leaves out untouched.
bool AppendScalarText(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Kind::kNull:
      out->append("null");
      return true;
    case Kind::kBool:
      out->append(v.as_bool() ? "true" : "false");
      return true;
    case Kind::kUint:
      AppendInteger(v.as_uint(), out);
      return true;
    case Kind::kInt:
      AppendInteger(v.as_int(), out);
      return true;
    case Kind::kWord:
      AppendInteger(v.word(), out);
      return true;
    case Kind::kFloat:
      AppendFloat(v.as_float(), out);
      return true;
    case Kind::kText:
      out->append(v.text());
      return true;
    case Kind::kTime:
      AppendTimestamp(v.time(), out);
      return true;
    case Kind::kKept:
      out->append(v.kept());
      return true;
    // These kinds have no plain scalar text. They are named instead of left to a default, so that
    // a compiler can warn when a new kind is not handled.
    case Kind::kSeq:
    case Kind::kMap:
    case Kind::kBytes:
      return false;
  }
  return false;
}

}  // namespace yaml
