// SPDX-License-Identifier: GPL-3.0-or-later
// Reader of the installer's INI settings files (/etc/config and the user's
// karvelon.cfg): Parse turns a text into sections of named values, String
// gives a value with its "%(name)s" references filled in, Int reads one as
// an integer.
//
// What a text may hold: lines that end in a line feed (a carriage return
// before it counts as a blank); a UTF-8 or UTF-16 byte order mark at the
// start, which is dropped; blank lines and lines whose first non-blank
// character is '#' or ';', which are skipped; "[name]" lines, which open or
// reopen the section named by all up to the last ']'; and key lines,
// "name = value" or "name: value". Keys before any header, and those under
// [DEFAULT], belong to the default section. A name may be quoted with '"',
// '"""' or '`'; the name "-" is numbered "#1", "#2", ... within its section;
// of a name given twice the last value counts. A value is trimmed; quoted
// with '"""' or '`' it is taken as it stands, over several lines if need be;
// otherwise a trailing '\' joins the next lines, a '#' or ';' starts a
// comment, and one pair of surrounding quotes is dropped. Blanks are the
// Unicode white space characters in UTF-8.
//
// Parse either fills the whole File or, at the first broken rule, fails with
// a short "line N: ..." text and leaves it alone. It never recurses and needs
// memory of a small multiple of the text; expansion is bounded by
// kMaxExpansions and kMaxExpandedSize.
#ifndef PKG_CONFIG_INI_H_
#define PKG_CONFIG_INI_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "internal/lib/status.h"

namespace config::ini {

// The name of the default section.
inline constexpr std::string_view kDefaultSection = "DEFAULT";
// Expansion replaces at most this many references of a value...
inline constexpr int kMaxExpansions = 99;
// ...and never makes the text longer than this many bytes.
inline constexpr size_t kMaxExpandedSize = size_t{1} << 20;

struct Key {
  std::string name;
  std::string value;  // as the syntax rules leave it, references unexpanded
};

// Keys live in a deque so that a Key& stays valid while more keys are added.
struct Section {
  std::string name;
  std::deque<Key> keys;                              // in order of first appearance
  std::map<std::string, size_t, std::less<>> index;  // name -> position in keys

  // The key called key (exact, letter case included), or nullptr.
  const Key* Find(std::string_view key) const;
  // The key called key; a missing one is added to this section with an
  // empty value, so that later references to the name find it.
  Key& Get(std::string_view key);
  // Sets the key called key to value, adding it when missing.
  void Set(std::string_view key, std::string value);
};

struct File {
  // sections[0] is the default section; it exists in every loaded file.
  std::deque<Section> sections;
  std::map<std::string, size_t, std::less<>> index;  // name -> position in sections

  File();
  Section& Default() { return sections.front(); }
  const Section& Default() const { return sections.front(); }
  // The section called name, added empty when missing.
  Section& Get(std::string_view name);
};

// Reads a settings text. On success *out holds its sections; on failure *out
// is left as it was.
lib::Status Parse(std::string_view text, File* out);

// The value of key, a key of section of file, with value references
// "%(name)s" expanded: the leftmost reference is looked up among the keys of
// section and, when missing there or naming key itself, of the default
// section; every occurrence of it is replaced by that key's stored value; and
// this repeats at most kMaxExpansions times. The expansion stops, leaving the
// text as it is, at the first name that is not found and before a
// replacement that would make the text longer than kMaxExpandedSize.
std::string String(const File& file, const Section& section, const Key& key);

// Converts text to an int64_t. What it takes: '+' or '-' or neither; then a
// prefix naming the base, "0x" hexadecimal, "0o" or a bare leading '0'
// octal, "0b" binary (the letter in either case), or none for decimal; then
// the digits, where lone underscores may separate two digits or the prefix
// from the first digit. On success *out holds the number. Out of range, it
// fails with *out at the nearer limit; any other text fails with *out 0.
lib::Status ParseInt(std::string_view text, int64_t* out);

// ParseInt of String(file, section, key).
lib::Status Int(const File& file, const Section& section, const Key& key, int64_t* out);

}  // namespace config::ini

#endif  // PKG_CONFIG_INI_H_
