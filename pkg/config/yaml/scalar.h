// SPDX-License-Identifier: GPL-3.0-or-later
// Scalar rules shared by the reader and the writer: what an untagged plain
// scalar reads as, the conversions behind the explicit tags, the text forms
// of numbers and points in time, and which plain texts a YAML 1.1 reader
// would take for something else. The writer quotes text by these same rules,
// so what it writes plain reads back as that text, here and in the Python
// reader that also reads the settings file.
//
// Every function is pure apart from its out parameter; the Append functions
// only add to *out.
#ifndef PKG_CONFIG_YAML_SCALAR_H_
#define PKG_CONFIG_YAML_SCALAR_H_

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/config/yaml/element.h"

namespace yaml {

// A blank, as YAML separates tokens: space or tab.
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The decimal digits of an integer, with a "-" when negative.
template <typename T>
void AppendInteger(T v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

// The length of the well-formed UTF-8 sequence of two to four bytes at s[i],
// with its code point in *cp; 0 for an ASCII byte, a malformed or truncated
// sequence, an overlong form or a surrogate.
size_t DecodeUtf8(std::string_view s, size_t i, uint32_t* cp);

// Non-ASCII code points that YAML readers do not take as they are inside
// text: the C1 controls (U+0085, a line break, among them), the line and
// paragraph separators, the byte order mark and U+FFFE, U+FFFF. The writer
// escapes them even in double quotes.
bool MustEscape(uint32_t cp);

// The first bytes of the plain scalars that read as something else than
// text (ResolvePlain): digits, signs, ".", "~" and the first letters of the
// null and boolean words.
inline constexpr std::array<bool, 256> kPlainTypedLead = [] {
  std::array<bool, 256> lead{};
  for (char c : std::string_view("0123456789+-.~nNtTfF"))
    lead[static_cast<unsigned char>(c)] = true;
  return lead;
}();

// ResolvePlain without its test of the first byte: the same answer for any
// s, for the scalars that the test lets through.
bool ResolveTypedLead(std::string_view s, Value* out);

// What a plain (untagged, unquoted) scalar reads as when that is not text:
// null, a boolean, an integer or a floating-point number. Returns false, and
// leaves *out alone, when the scalar is text. Most text begins with a byte
// that none of the other kinds begins with, and is told apart here without
// a call.
inline bool ResolvePlain(std::string_view s, Value* out) {
  if (!s.empty() && !kPlainTypedLead[static_cast<unsigned char>(s[0])]) return false;
  return ResolveTypedLead(s, out);
}

// True when s has the shape of a number: digits and underscores, at most one
// ".", a sign first or right after the exponent letter, the prefixes 0x, 0o
// and 0b, and an exponent only after the ".". Some such scalars still read as
// text, because their digits do not convert (08, 0b2, a bare 0x).
bool IsNumberShape(std::string_view s);

// True for the words that the writer must quote so that they stay text: the
// null and boolean words, the older boolean words (yes, no, on, off, y, n in
// their forms) and the infinity and NaN words.
bool IsReservedWord(std::string_view s);

// True when its patterns would type s, written as a plain scalar, as
// something else than the text s in a YAML 1.1 reader as PyYAML implements
// it (its implicit resolvers): the boolean words (yes/no/on/off among them),
// the null words, integers (signs, underscores, 0b, 0x, a leading 0, base 60
// such as 190:20:30), floats (base 60 with a fraction such as 1:20.5, the
// signed infinities +.inf), timestamps (by the pattern alone: 0000-00-00
// counts, and that reader fails on it), the merge key "<<" and "=". The
// characters that reader refuses in a plain scalar (controls, line breaks,
// bytes that are not UTF-8 ...) are the writer's to find; they are not
// looked at here.
bool Yaml11Typed(std::string_view s);

// True when the Python reader reads the plain scalar s as something else
// than text and can make that value: Yaml11Typed, but for "<<" and "=",
// which it cannot take as values, and for the points in time that it
// cannot make (0000-00-00, 2001-02-30, hour 24).
bool Yaml11Reads(std::string_view s);

// The first bytes that a pattern of Yaml11Typed can begin with:
// digits, signs, ".", "<", "=", "~" and the first letters of the boolean and
// null words. Yaml11Typed is false for a text that begins with any other
// byte, so the writer asks it only about texts that begin with one of these.
constexpr bool Yaml11PatternLead(char c) {
  return (c >= '0' && c <= '9') ||
         std::string_view("+-.<=~yYnNtTfFoO").find(c) != std::string_view::npos;
}

// Whether the Python reader reads the plain scalar s, which ResolvePlain
// reads as the number v, as that same number: an integer of the same value,
// or a float of the same value and sign. It is not so for the forms it reads
// as text (-.5, 1.5e3, 0o17, 1.0e5) and for integers beyond 64 bits.
bool Yaml11SameNumber(std::string_view s, const Value& v);

// Whether the Python reader reads the scalar tagged "!!name" with text s,
// which this reader has read, as it reads what the writer writes for this
// reader's reading: not so for "!!int" on anything but a decimal integer of
// the machine word's range, for "!!binary" (written as a list of numbers),
// and for a "!!timestamp" without a time or a zone (read there as a date or
// a time without zone).
bool TaggedReadsAlike(std::string_view name, std::string_view s);

// A "!!bool" scalar: true, false, yes, no, on and off, in any letter case.
// False, leaving *out alone, for any other text.
bool ParseBool(std::string_view s, bool* out);

// The value of a "!!int" scalar: its decimal text as a machine word, clamped
// to the word's limits when it is beyond them, 0 when it is not a decimal
// integer.
long ParseWord(std::string_view s);

// The value of a "!!float" scalar: a decimal number, with or without point or
// exponent, or an infinity or NaN word. False when s is neither.
bool ParseFloat(std::string_view s, double* out);

// A "!!timestamp" scalar: a date (2001-12-14), or a date and time with an
// optional fraction and zone (2001-12-14t21:59:43.10-05:00, 2001-12-14
// 21:59:43 Z). Without a zone the time is universal. False when malformed.
bool ParseTimestamp(std::string_view s, Timestamp* out);

// Standard base64 with padding; blanks and line breaks are skipped.
bool DecodeBase64(std::string_view s, std::string* out);

// The shortest text that reads back as d: ".inf", "-.inf", ".nan", or digits
// with a "." in them; exponent form (1.0e+06) for magnitudes under 1e-4 or
// from 1e6 up.
void AppendFloat(double d, std::string* out);

// RFC 3339, with as many fraction digits as needed and "Z" for offset 0.
void AppendTimestamp(const Timestamp& t, std::string* out);

// Appends the plain text that a scalar stands for: "null", "true" or
// "false", decimal integers, the float and time forms above, or the text
// itself. The writer writes values in it and the reader makes keys of it.
// False, appending nothing, for lists, mappings and byte strings.
bool AppendScalarText(const Value& v, std::string* out);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_SCALAR_H_
