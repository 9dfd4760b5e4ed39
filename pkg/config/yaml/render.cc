// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/render.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal/lib/log.h"
#include "pkg/config/yaml/scalar.h"

namespace yaml {
namespace {

// A reader takes at most this many characters for a key written in the
// short "key: value" form; longer keys use the explicit "? key" form.
constexpr size_t kMaxSimpleKey = 1000;

enum class Style { kPlain, kDouble, kLiteral };

bool PrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len = DecodeUtf8(s, i, &cp);
    if (len == 0 || MustEscape(cp)) return false;
    i += len;
  }
  return true;
}

// Bytes that need a closer look when they occur inside text.
constexpr std::array<bool, 256> MakeSpecial() {
  std::array<bool, 256> t{};
  for (size_t c = 0; c < 0x20; ++c) t[c] = true;
  for (size_t c = 0x7F; c < 0x100; ++c) t[c] = true;
  t['#'] = t['\\'] = t[':'] = true;
  return t;
}
constexpr std::array<bool, 256> kSpecial = MakeSpecial();

// What a first byte may start, as bits.
enum : uint8_t {
  kLeadQuote = 1,    // an indicator that no plain text may begin with
  kLeadDash = 2,     // "-" or "?": an indicator when a blank or nothing follows
  kLeadWord = 4,     // a reserved word, "<<" or "="
  kLeadNumber = 8,   // a number
  kLeadMarker = 16,  // a document marker, "---" or "..."
  kLeadYaml11 = 32,  // a text that Yaml11Typed may type
};

constexpr std::array<uint8_t, 256> MakeLead() {
  std::array<uint8_t, 256> t{};
  for (char c : std::string_view("!%&*,>[]{|}@'\"`# \t"))
    t[static_cast<unsigned char>(c)] = kLeadQuote;
  for (char c : std::string_view("yYnNoOtTfF~.-<=")) t[static_cast<unsigned char>(c)] |= kLeadWord;
  for (char c : std::string_view("0123456789-+.")) t[static_cast<unsigned char>(c)] |= kLeadNumber;
  t['-'] |= kLeadDash | kLeadMarker;
  t['?'] |= kLeadDash;
  t['.'] |= kLeadMarker;
  for (size_t c = 0; c < 0x100; ++c) {
    if (Yaml11PatternLead(static_cast<char>(c))) t[c] |= kLeadYaml11;
  }
  return t;
}
constexpr std::array<uint8_t, 256> kLead = MakeLead();

// The index of the first byte of s that kSpecial marks, or s.size(). Eight
// bytes at a time: plain text, the usual case, has none.
size_t FindSpecial(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    // Bytes of 0x80 and above, below 0x20, 0x7F, "#", "\\" and ":".
    uint64_t hit = (x & kHigh) | ((x - 0x20 * kOnes) & ~x & kHigh) | has_zero(x ^ (0x7F * kOnes)) |
                   has_zero(x ^ ('#' * kOnes)) | has_zero(x ^ ('\\' * kOnes)) |
                   has_zero(x ^ (':' * kOnes));
    if (hit != 0) break;
  }
  for (; i < s.size(); ++i) {
    if (kSpecial[static_cast<unsigned char>(s[i])]) return i;
  }
  return i;
}

// How text must be written to read back unchanged as text.
Style ChooseStyle(std::string_view s, bool is_key) {
  if (s.empty()) return Style::kDouble;
  char c0 = s[0];
  uint8_t lead = kLead[static_cast<unsigned char>(c0)];
  if (lead != 0) {
    if (lead & kLeadQuote) return Style::kDouble;
    if ((lead & kLeadDash) && (s.size() == 1 || IsBlank(s[1]))) return Style::kDouble;
    if ((lead & kLeadWord) && s.size() <= 5 && (IsReservedWord(s) || s == "<<" || s == "=")) {
      return Style::kDouble;
    }
    if (lead & kLeadNumber) {
      if (IsNumberShape(s)) return Style::kDouble;
      // 12:30, which older readers take as a number in base 60.
      if (c0 != '0' && s.find_first_not_of("0123456789:") == std::string_view::npos) {
        return Style::kDouble;
      }
    }
  }
  char last = s.back();
  if (last == ':' || IsBlank(last)) return Style::kDouble;
  bool has_break = false;
  bool has_tab = false;
  size_t non_ascii = s.size();  // the first byte of 0x80 and above
  for (size_t i = FindSpecial(s); i < s.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (!kSpecial[u]) continue;
    switch (u) {
      case '#':
      case '\\':
        return Style::kDouble;
      case ':':
        if (i + 1 < s.size() && IsBlank(s[i + 1])) return Style::kDouble;
        break;
      case '\n':
        has_break = true;
        break;
      case '\t':
        has_tab = true;
        break;
      default:
        if (u >= 0x80) {
          if (non_ascii == s.size()) non_ascii = i;
          break;
        }
        // Other controls, carriage returns among them: a block would read
        // those back as line feeds.
        return Style::kDouble;
    }
  }
  if (non_ascii < s.size() && !PrintableUtf8(s.substr(non_ascii))) return Style::kDouble;
  if (!has_break) {
    // Document markers, at the start of a root key.
    if ((lead & kLeadMarker) && s.size() >= 3 && s[1] == c0 && s[2] == c0) return Style::kDouble;
    // Text that a YAML 1.1 reader would refuse plain (a tab) or type
    // otherwise (dates, +.inf, base 60 with a sign or a fraction). The loop
    // above has returned for every other character that reader refuses, so
    // only the patterns are left to look at, and only for their first bytes.
    if (has_tab || ((lead & kLeadYaml11) && Yaml11Typed(s))) return Style::kDouble;
    return Style::kPlain;
  }
  if (is_key) return Style::kDouble;
  // A block takes its indentation from its first line that is not empty;
  // that line must not begin with a blank, and there must be one.
  size_t p = s.find_first_not_of('\n');
  if (p == std::string_view::npos || IsBlank(s[p])) return Style::kDouble;
  return Style::kLiteral;
}

void AppendDoubleQuoted(std::string_view s, std::string* out) {
  out->push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') continue;
    uint32_t cp = 0;
    size_t len = 0;
    if (c >= 0x80) {
      len = DecodeUtf8(s, i, &cp);
      if (len != 0 && !MustEscape(cp)) {
        i += len - 1;
        continue;
      }
    }
    out->append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\a':
        out->append("\\a");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\v':
        out->append("\\v");
        break;
      default:
        if (len == 0) {
          // A control character, or a byte that is not UTF-8.
          out->append("\\x");
          lib::AppendHex(c, 2, out);
        } else if (cp <= 0xFF) {
          out->append("\\x");
          lib::AppendHex(cp, 2, out);
          i += len - 1;
        } else {
          out->append("\\u");
          lib::AppendHex(cp, 4, out);
          i += len - 1;
        }
    }
    run = i + 1;
  }
  out->append(s.substr(run));
  out->push_back('"');
}

// The header, then each line indented by indent + 2; empty lines stay empty.
void AppendLiteral(std::string_view s, size_t indent, std::string* out) {
  size_t trailing = s.size() - s.find_last_not_of('\n') - 1;
  out->append(trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n");
  if (trailing > 0) s.remove_suffix(1);
  for (;;) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty()) {
      out->append(indent + 2, ' ');
      out->append(line);
    }
    out->push_back('\n');
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

void AppendText(std::string_view s, size_t indent, std::string* out) {
  switch (ChooseStyle(s, false)) {
    case Style::kPlain:
      out->append(s);
      out->push_back('\n');
      break;
    case Style::kDouble:
      AppendDoubleQuoted(s, out);
      out->push_back('\n');
      break;
    case Style::kLiteral:
      AppendLiteral(s, indent, out);
      break;
  }
}

// A value written on lines of its own below its key or dash: a mapping, a
// list or a byte string (a list of its byte values) that is not empty.
bool TakesOwnLines(const Value& v) {
  switch (v.kind()) {
    case Kind::kSeq:
      return !v.seq().empty();
    case Kind::kMap:
      return !v.map().empty();
    case Kind::kBytes:
      return !v.bytes().empty();
    default:
      return false;
  }
}

// The tag that a list is written with, followed by a blank, or nothing. The
// Python reader takes "!!omap" and "!!pairs" only on lists of one-key
// mappings, which a put may have changed since the load.
std::string_view ListTagText(const Value& v) {
  if (v.list_tag() == ListTag::kNone) return {};
  for (const Value& item : v.seq()) {
    if (item.kind() != Kind::kMap || item.map().size() != 1) return {};
  }
  return v.list_tag() == ListTag::kOmap ? "!!omap " : "!!pairs ";
}

// A scalar or an empty container, then the line feed. indent is the column
// of the key or the dash that the value follows.
void AppendScalar(const Value& v, size_t indent, std::string* out) {
  switch (v.kind()) {
    case Kind::kText:
      AppendText(v.text(), indent, out);
      return;
    case Kind::kMap:
      out->append("{}\n");
      return;
    case Kind::kSeq:
      out->append(ListTagText(v));
      out->append("[]\n");
      return;
    case Kind::kBytes:
      out->append("[]\n");
      return;
    case Kind::kTime:
      // With its tag, so that this reader reads a point in time back, as
      // the Python reader does.
      out->append("!!timestamp ");
      AppendTimestamp(v.time(), out);
      out->push_back('\n');
      return;
    default:
      AppendScalarText(v, out);
      out->push_back('\n');
  }
}

class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  void Run(const Element& root) {
    if (root.empty()) {
      out_->append("{}\n");
      return;
    }
    PushMap(root.map(), 0, false);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.pos == f.size) {
        stack_.pop_back();
        continue;
      }
      size_t i = f.pos++;
      size_t indent = f.indent;
      if (f.inline_first) {
        f.inline_first = false;
      } else {
        out_->append(indent, ' ');
      }
      switch (f.type) {
        case Frame::kMap: {
          const Entry& e = f.entries[i];
          AppendKey(e.key(), indent);
          AfterKey(e.value, indent);
          break;
        }
        case Frame::kSeq:
          out_->append("- ");
          Item(f.items[i], indent);
          break;
        case Frame::kBytes:
          out_->append("- ");
          AppendInteger(static_cast<unsigned>(static_cast<unsigned char>(f.bytes[i])), out_);
          out_->push_back('\n');
          break;
      }
    }
  }

 private:
  struct Frame {
    enum Type { kMap, kSeq, kBytes } type;
    const Entry* entries = nullptr;
    const Value* items = nullptr;
    const char* bytes = nullptr;
    size_t pos = 0;
    size_t size = 0;
    size_t indent = 0;
    bool inline_first = false;  // the first line goes on after a dash
  };

  void PushMap(Mapping m, size_t indent, bool inline_first) {
    Frame f{Frame::kMap};
    f.entries = m.begin();
    f.size = m.size();
    f.indent = indent;
    f.inline_first = inline_first;
    stack_.push_back(f);
  }

  // Lists and byte strings.
  void PushSeq(const Value& v, size_t indent, bool inline_first) {
    Frame f{Frame::kSeq};
    if (v.kind() == Kind::kSeq) {
      f.items = v.seq().data();
      f.size = v.seq().size();
    } else {
      f.type = Frame::kBytes;
      f.bytes = v.bytes().data();
      f.size = v.bytes().size();
    }
    f.indent = indent;
    f.inline_first = inline_first;
    stack_.push_back(f);
  }

  void AppendKey(std::string_view key, size_t indent) {
    size_t start = out_->size();
    if (ChooseStyle(key, true) == Style::kPlain) {
      out_->append(key);
    } else {
      AppendDoubleQuoted(key, out_);
    }
    if (out_->size() - start > kMaxSimpleKey) {
      out_->insert(start, "? ");
      out_->push_back('\n');
      out_->append(indent, ' ');
    }
  }

  void AfterKey(const Value& v, size_t indent) {
    if (!TakesOwnLines(v)) {
      out_->append(": ");
      AppendScalar(v, indent, out_);
    } else if (v.kind() == Kind::kMap) {
      out_->append(":\n");
      PushMap(v.map(), indent + 2, false);
    } else if (std::string_view tag = ListTagText(v); !tag.empty()) {
      out_->append(": ");
      out_->append(tag.substr(0, tag.size() - 1));
      out_->push_back('\n');
      PushSeq(v, indent, false);
    } else {
      out_->append(":\n");
      PushSeq(v, indent, false);
    }
  }

  void Item(const Value& v, size_t indent) {
    if (!TakesOwnLines(v)) {
      AppendScalar(v, indent, out_);
    } else if (v.kind() == Kind::kMap) {
      PushMap(v.map(), indent + 2, true);
    } else if (std::string_view tag = ListTagText(v); !tag.empty()) {
      out_->append(tag.substr(0, tag.size() - 1));
      out_->push_back('\n');
      PushSeq(v, indent + 2, false);
    } else {
      PushSeq(v, indent + 2, true);
    }
  }

  std::string* out_;
  std::vector<Frame> stack_;
};

}  // namespace

lib::Status Render(const Element& root, std::string* out) {
  out->clear();
  Writer(out).Run(root);
  return lib::Status::OK();
}

}  // namespace yaml
