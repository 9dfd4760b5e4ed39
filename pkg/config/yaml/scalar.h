// The scalar rules that the reader and the writer share: which plain words
// and number shapes read as something other than text, and the text forms of
// numbers and points in time. Keeping both directions on the same functions
// is what makes the writer's plain text read back as the same text.
//
// All functions are pure; none allocates except to append to *out.
#ifndef PKG_CONFIG_YAML_SCALAR_H_
#define PKG_CONFIG_YAML_SCALAR_H_

#include <string>
#include <string_view>

#include "pkg/config/yaml/element.h"

namespace yaml {

// What a plain (untagged, unquoted) scalar reads as when that is not text:
// null, a boolean, an integer or a floating-point number. Returns false, and
// leaves *out alone, when the scalar is text.
bool ResolvePlain(std::string_view s, Value* out);

// True when s has the shape of a number: digits and underscores, at most one
// ".", a sign first or right after the exponent letter, the prefixes 0x, 0o
// and 0b, and an exponent only after the ".". Some such scalars still read as
// text, because their digits do not convert (08, 0b2, a bare 0x).
bool IsNumberShape(std::string_view s);

// True for the words that the writer must quote so that they stay text: the
// null and boolean words, the older boolean words (yes, no, on, off, y, n in
// their forms) and the infinity and NaN words.
bool IsReservedWord(std::string_view s);

// The value of a "!!int" scalar: its decimal text as a machine word, 0 when
// it is not a decimal integer that fits.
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
// with a "." in them, in exponent form (1.0e+06) when the decimal exponent
// is below -4 or 6 and more.
void AppendFloat(double d, std::string* out);

// RFC 3339, with as many fraction digits as needed and "Z" for offset 0.
void AppendTimestamp(const Timestamp& t, std::string* out);

// The text a scalar value stands for as a mapping key: "null", "true",
// decimal integers, the float and time forms above, or the text itself.
// False for lists, mappings and byte strings, which have none.
bool ScalarKeyText(const Value& v, std::string* out);

}  // namespace yaml

#endif  // PKG_CONFIG_YAML_SCALAR_H_
