// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/ini.h"

#include <limits>
#include <utility>

#include "internal/lib/status.h"

namespace config::ini {

namespace {

constexpr size_t npos = std::string_view::npos;

// White space is Unicode white space in UTF-8: the ASCII blanks and the
// encodings of U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Bytes that are not such an encoding are not white space.
bool isSpace1(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isSpace2(unsigned char a, unsigned char b) { return a == 0xC2 && (b == 0x85 || b == 0xA0); }

bool isSpace3(unsigned char a, unsigned char b, unsigned char c) {
  switch (a) {
    case 0xE1:
      return b == 0x9A && c == 0x80;
    case 0xE2:
      if (b == 0x80) return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF;
      return b == 0x81 && c == 0x9F;
    case 0xE3:
      return b == 0x80 && c == 0x80;
  }
  return false;
}

// Length of the white-space character that s begins with, or 0.
size_t spaceAtStart(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (isSpace1(u(0))) return 1;
  if (s.size() >= 2 && isSpace2(u(0), u(1))) return 2;
  if (s.size() >= 3 && isSpace3(u(0), u(1), u(2))) return 3;
  return 0;
}

// Length of the white-space character that s ends with, or 0.
size_t spaceAtEnd(std::string_view s) {
  auto u = [&](size_t back) { return static_cast<unsigned char>(s[s.size() - back]); };
  if (s.empty()) return 0;
  if (isSpace1(u(1))) return 1;
  if (s.size() >= 2 && isSpace2(u(2), u(1))) return 2;
  if (s.size() >= 3 && isSpace3(u(3), u(2), u(1))) return 3;
  return 0;
}

std::string_view trimLeft(std::string_view s) {
  while (size_t n = spaceAtStart(s)) s.remove_prefix(n);
  return s;
}

std::string_view trimRight(std::string_view s) {
  while (size_t n = spaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

std::string_view trim(std::string_view s) { return trimRight(trimLeft(s)); }

// Hands out the lines of a text one at a time, each with its line feed. The
// last line may lack one; once the text is used up, lines are empty.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool done() const { return done_; }
  size_t number() const { return number_; }

  std::string_view Next() {
    ++number_;
    size_t nl = rest_.find('\n');
    std::string_view line = rest_.substr(0, nl == npos ? rest_.size() : nl + 1);
    rest_.remove_prefix(line.size());
    if (nl == npos) done_ = true;
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
  size_t number_ = 0;
};

lib::Status lineError(size_t line, std::string_view what) {
  return lib::Status::Error("line " + std::to_string(line) + ": " + std::string(what));
}

// Splits a key line (leading white space removed, line feed kept) into its
// trimmed name and the offset of the text after the delimiter.
lib::Status readKeyName(std::string_view line, size_t number, std::string_view* name,
                        size_t* value_at) {
  std::string_view quote;
  if (line[0] == '"') {
    quote = line.size() > 6 && line.starts_with(R"(""")") ? R"(""")" : R"(")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  size_t delim;
  if (!quote.empty()) {
    size_t close = line.find(quote, quote.size());
    if (close == npos) return lineError(number, "missing closing key quote");
    delim = line.find_first_of("=:", close + quote.size());
    if (delim == npos) return lineError(number, "missing key delimiter");
    *name = trim(line.substr(quote.size(), close - quote.size()));
  } else {
    delim = line.find_first_of("=:");
    if (delim == npos) return lineError(number, "missing key delimiter");
    *name = trim(line.substr(0, delim));
  }
  if (name->empty()) return lineError(number, "empty key name");
  *value_at = delim + 1;
  return lib::Status::OK();
}

bool surroundedBy(std::string_view v, char quote) {
  return v.size() >= 2 && v.front() == quote && v.back() == quote &&
         v.find(quote, 1) == v.size() - 1;
}

// Reads the value that starts with in (the rest of a key line, line feed
// kept), taking further lines from lines for quoted and continued values.
lib::Status readValue(std::string_view in, size_t number, Lines& lines, std::string* out) {
  std::string_view line = trimLeft(in);
  if (line.empty()) {
    out->clear();
    return lib::Status::OK();
  }

  std::string_view quote;
  if (line.size() > 3 && line.starts_with(R"(""")")) {
    quote = R"(""")";
  } else if (line[0] == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    std::string_view rest = line.substr(quote.size());
    if (size_t close = rest.rfind(quote); close != npos) {
      out->assign(rest.substr(0, close));
      return lib::Status::OK();
    }
    // The value goes on, verbatim and with its line ends, up to the last
    // quote of the first line that holds one.
    out->assign(rest);
    for (;;) {
      std::string_view next = lines.Next();
      if (size_t close = next.rfind(quote); close != npos) {
        out->append(next.substr(0, close));
        return lib::Status::OK();
      }
      out->append(next);
      if (lines.done()) return lineError(number, "unclosed quoted value");
    }
  }

  line = trimRight(line);
  if (line.back() == '\\') {
    // Continued lines are taken as they come, without comment or quote
    // handling, trimmed and joined with nothing between them.
    out->assign(line.substr(0, line.size() - 1));
    for (;;) {
      std::string_view next = trim(lines.Next());
      if (next.empty()) break;
      out->append(next);
      if (out->back() != '\\') break;
      out->pop_back();
    }
    return lib::Status::OK();
  }

  if (size_t hash = line.find_first_of("#;"); hash != npos) {
    line = trimRight(line.substr(0, hash));
  }
  if (surroundedBy(line, '\'') || surroundedBy(line, '"')) {
    line = line.substr(1, line.size() - 2);
  }
  out->assign(line);
  return lib::Status::OK();
}

// Finds the leftmost "%(name)s" in text (name: one or more bytes other than
// ')'). A single pass: the candidate ')' only moves forward.
bool findReference(std::string_view text, size_t* pos, size_t* len) {
  size_t close = npos;
  bool searched = false;
  for (size_t i = text.find("%("); i != npos; i = text.find("%(", i + 1)) {
    if (!searched || close < i + 2) {
      close = text.find(')', i + 2);
      searched = true;
    }
    if (close == npos) return false;
    if (close > i + 2 && close + 1 < text.size() && text[close + 1] == 's') {
      *pos = i;
      *len = close + 2 - i;
      return true;
    }
  }
  return false;
}

// Sets *out to text with every occurrence of ref, a "%(name)s" reference,
// replaced by value. Returns false, leaving *out alone, when the result would
// be longer than kMaxExpandedSize.
//
// An occurrence ends at a ")s" whose ')' is the first ')' after its "%(", so
// only those places are compared, each over a stretch free of ')': the whole
// pass is linear in the text, whatever the reference looks like.
bool replaceAll(std::string_view text, std::string_view ref, std::string_view value,
                std::string* out) {
  const size_t head = ref.size() - 2;  // "%(name" without ")s"
  std::string result;
  size_t copied = 0;
  size_t prev = npos;  // the ')' before the current one
  for (size_t c = text.find(')'); c != npos; prev = c, c = text.find(')', c + 1)) {
    if (c < head || c + 1 >= text.size() || text[c + 1] != 's') continue;
    size_t p = c - head;
    if (prev != npos && prev >= p + 2) continue;
    if (text.compare(p, head, ref.substr(0, head)) != 0) continue;
    // Occurrences cannot overlap, so p is at or after copied.
    if (result.size() + (p - copied) + value.size() > kMaxExpandedSize) return false;
    result.append(text, copied, p - copied);
    result.append(value);
    copied = c + 2;
  }
  if (result.size() + (text.size() - copied) > kMaxExpandedSize) return false;
  result.append(text, copied);
  *out = std::move(result);
  return true;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

const Key* Section::Find(std::string_view key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &keys[it->second];
}

Key& Section::Get(std::string_view key) {
  auto it = index.find(key);
  if (it != index.end()) return keys[it->second];
  index.emplace(std::string(key), keys.size());
  return keys.emplace_back(Key{std::string(key), std::string()});
}

void Section::Set(std::string_view key, std::string value) { Get(key).value = std::move(value); }

File::File() { Get(kDefaultSection); }

Section& File::Get(std::string_view name) {
  auto it = index.find(name);
  if (it != index.end()) return sections[it->second];
  index.emplace(std::string(name), sections.size());
  Section& s = sections.emplace_back();
  s.name = std::string(name);
  return s;
}

lib::Status Parse(std::string_view text, File* out) {
  // A UTF-16 mark is skipped too, though the rest is then read byte by byte.
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  } else if (text.starts_with("\xFE\xFF") || text.starts_with("\xFF\xFE")) {
    text.remove_prefix(2);
  }

  File file;
  Section* section = &file.Default();
  size_t count = 1;  // the number of the next "-" key of the section
  Lines lines(text);
  while (!lines.done()) {
    std::string_view line = trimLeft(lines.Next());
    const size_t number = lines.number();
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;

    if (line[0] == '[') {
      size_t close = line.rfind(']');
      if (close == npos) return lineError(number, "unclosed section header");
      if (close == 1) return lineError(number, "empty section name");
      section = &file.Get(line.substr(1, close - 1));
      count = 1;
      continue;
    }

    std::string_view name;
    size_t value_at = 0;
    if (lib::Status st = readKeyName(line, number, &name, &value_at); !st.ok()) return st;
    std::string numbered;
    if (name == "-") {
      numbered = "#";
      numbered.append(std::to_string(count++));
      name = numbered;
    }
    std::string value;
    if (lib::Status st = readValue(line.substr(value_at), number, lines, &value); !st.ok()) {
      return st;
    }
    section->Set(name, std::move(value));
  }
  *out = std::move(file);
  return lib::Status::OK();
}

std::string String(const File& file, const Section& section, const Key& key) {
  std::string text = key.value;
  for (int round = 0; round < kMaxExpansions; ++round) {
    size_t pos, len;
    if (!findReference(text, &pos, &len)) break;
    std::string_view ref = std::string_view(text).substr(pos, len);
    std::string_view name = ref.substr(2, len - 4);
    const Key* found = section.Find(name);
    if (found == nullptr || found == &key) {
      found = file.Default().Find(name);
      if (found == nullptr) break;
    }
    std::string next;
    if (!replaceAll(text, ref, found->value, &next)) break;
    text = std::move(next);
  }
  return text;
}

lib::Status ParseInt(std::string_view text, int64_t* out) {
  *out = 0;
  const lib::Status invalid = lib::Status::Error("invalid integer");
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return invalid;

  int base = 10;
  bool digit_before = false;  // an underscore needs a digit or prefix before it
  if (s[0] == '0') {
    digit_before = true;
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  const uint64_t limit = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c == '_') {
      if (!digit_before) return invalid;
      digit_before = false;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return invalid;
    digit_before = true;
    if (n > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
    } else {
      n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  // Also refuses a trailing underscore.
  if (!digit_before) return invalid;

  const uint64_t max = std::numeric_limits<int64_t>::max();
  if (!negative) {
    if (overflow || n > max) {
      *out = std::numeric_limits<int64_t>::max();
      return lib::Status::Error("integer out of range");
    }
    *out = static_cast<int64_t>(n);
  } else {
    if (overflow || n > max + 1) {
      *out = std::numeric_limits<int64_t>::min();
      return lib::Status::Error("integer out of range");
    }
    *out = n == max + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  }
  return lib::Status::OK();
}

lib::Status Int(const File& file, const Section& section, const Key& key, int64_t* out) {
  return ParseInt(String(file, section, key), out);
}

}  // namespace config::ini
