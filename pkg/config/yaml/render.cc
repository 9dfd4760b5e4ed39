// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/yaml/render.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Eight bytes from p, the first of them in the lowest byte.
uint64_t Load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// The bytes of s from i on, at most eight of them, in the order of Load8,
// without a read past the end of s; 0 above them.
uint64_t LoadTail(std::string_view s, size_t i) {
  size_t n = std::min<size_t>(s.size() - i, 8);
  if (s.size() >= 8) {
    // The last eight bytes of s, the ones before i shifted out.
    return Load8(s.data() + s.size() - 8) >> (8 * (8 - n));
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + i);
  if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    if constexpr (std::endian::native == std::endian::big) {
      lo = __builtin_bswap32(lo);
      hi = __builtin_bswap32(hi);
    }
    return lo | (uint64_t{hi} << (8 * (n - 4)));
  }
  if (n == 0) return 0;
  return p[0] | (uint64_t{p[n / 2]} << (8 * (n / 2))) | (uint64_t{p[n - 1]} << (8 * (n - 1)));
}

// The bytes that need a closer look when they occur inside text, as the high
// bit of each such byte of x: 0x80 and above, below 0x20, 0x7F, "#", "\\"
// and ":". A borrow can mark a byte above a marked
// one too, so only the lowest mark is exact.
inline uint64_t SpecialBits(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t y) { return (y - kOnes) & ~y & kHigh; };
  return (x & kHigh) | ((x - 0x20 * kOnes) & ~x & kHigh) | has_zero(x ^ (0x7F * kOnes)) |
         has_zero(x ^ ('#' * kOnes)) | has_zero(x ^ ('\\' * kOnes)) | has_zero(x ^ (':' * kOnes));
}

// The index of the first byte of s from i on that SpecialBits marks, or
// s.size(). Eight bytes at a time, the last ones too, so that a short text,
// the usual case, takes no loop whose end the processor must guess.
size_t FindSpecial(std::string_view s, size_t i) {
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t hit = SpecialBits(Load8(s.data() + i));
    if (hit != 0) return i + static_cast<size_t>(std::countr_zero(hit)) / 8;
  }
  if (i == s.size()) return i;
  // Above the text's end, LoadTail gives 0, a control, and so marked.
  uint64_t hit = SpecialBits(LoadTail(s, i)) & (~uint64_t{0} >> (64 - 8 * (s.size() - i)));
  return hit != 0 ? i + static_cast<size_t>(std::countr_zero(hit)) / 8 : s.size();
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
  for (size_t i = FindSpecial(s, 0); i < s.size(); i = FindSpecial(s, i + 1)) {
    unsigned char u = static_cast<unsigned char>(s[i]);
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

// The text as it is made, in a buffer of kRenderChunk bytes that goes to the
// sink whenever what comes next does not fit: the writer writes through a
// pointer into room made once for each piece, and the sink takes large
// copies only.
class Out {
 public:
  explicit Out(const RenderSink& sink)
      : sink_(sink), buf_(new char[kRenderChunk]), p_(buf_.get()), end_(p_ + kRenderChunk) {}

  // Room for n bytes at the returned pointer, n at most kShortRoom; Commit
  // takes the end of what was written there.
  static constexpr size_t kShortRoom = 64;
  char* Room(size_t n) {
    if (static_cast<size_t>(end_ - p_) < n) Flush();
    return p_;
  }
  void Commit(char* end) { p_ = end; }

  void Put(char c) {
    if (p_ == end_) Flush();
    *p_++ = c;
  }
  void Put(std::string_view s) {
    if (s.size() <= static_cast<size_t>(end_ - p_)) {
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
      return;
    }
    PutLong(s);
  }
  // n blanks, as indentation. The usual few are a store of a fixed width,
  // of which n bytes are kept: no length for a copy to branch on.
  void Indent(size_t n) {
    static constexpr char kBlanks[] = "                                ";
    constexpr size_t kWidth = sizeof kBlanks - 1;
    if (n <= kWidth) {
      char* p = Room(kWidth);
      std::memcpy(p, kBlanks, kWidth);
      p_ = p + n;
      return;
    }
    LongIndent(n);
  }

  void Flush() {
    if (p_ != buf_.get()) sink_(std::string_view(buf_.get(), static_cast<size_t>(p_ - buf_.get())));
    p_ = buf_.get();
  }

 private:
  void LongIndent(size_t n) {
    while (n > static_cast<size_t>(end_ - p_)) {
      n -= static_cast<size_t>(end_ - p_);
      std::memset(p_, ' ', static_cast<size_t>(end_ - p_));
      p_ = end_;
      Flush();
    }
    std::memset(p_, ' ', n);
    p_ += n;
  }

  void PutLong(std::string_view s) {
    while (!s.empty()) {
      if (p_ == end_) Flush();
      size_t n = std::min(s.size(), static_cast<size_t>(end_ - p_));
      std::memcpy(p_, s.data(), n);
      p_ += n;
      s.remove_prefix(n);
    }
  }

  const RenderSink& sink_;
  std::unique_ptr<char[]> buf_;
  char* p_;
  char* end_;
};

// The same calls on a std::string, for a key, whose length decides its form
// before it is written.
struct StringOut {
  std::string* s;
  void Put(char c) { s->push_back(c); }
  void Put(std::string_view v) { s->append(v); }
};

// "\\x" or "\\u" and the hexadecimal digits of cp.
template <typename Text>
void PutEscape(char kind, uint32_t cp, int digits, Text* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', kind};
  for (int k = 0; k < digits; ++k) buf[2 + k] = kHex[(cp >> (4 * (digits - 1 - k))) & 0xF];
  out->Put(std::string_view(buf, static_cast<size_t>(2 + digits)));
}

template <typename Text>
void PutDoubleQuoted(std::string_view s, Text* out) {
  out->Put('"');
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
    out->Put(s.substr(run, i - run));
    switch (c) {
      case '"':
        out->Put("\\\"");
        break;
      case '\\':
        out->Put("\\\\");
        break;
      case '\n':
        out->Put("\\n");
        break;
      case '\r':
        out->Put("\\r");
        break;
      case '\t':
        out->Put("\\t");
        break;
      case '\a':
        out->Put("\\a");
        break;
      case '\b':
        out->Put("\\b");
        break;
      case '\f':
        out->Put("\\f");
        break;
      case '\v':
        out->Put("\\v");
        break;
      default:
        if (len == 0) {
          // A control character, or a byte that is not UTF-8.
          PutEscape('x', c, 2, out);
        } else if (cp <= 0xFF) {
          PutEscape('x', cp, 2, out);
          i += len - 1;
        } else {
          PutEscape('u', cp, 4, out);
          i += len - 1;
        }
    }
    run = i + 1;
  }
  out->Put(s.substr(run));
  out->Put('"');
}

// The header, then each line indented by indent + 2; empty lines stay empty.
void PutLiteral(std::string_view s, size_t indent, Out* out) {
  size_t trailing = s.size() - s.find_last_not_of('\n') - 1;
  out->Put(trailing == 0 ? "|-\n" : trailing == 1 ? "|\n" : "|+\n");
  if (trailing > 0) s.remove_suffix(1);
  for (;;) {
    size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (!line.empty()) {
      out->Indent(indent + 2);
      out->Put(line);
    }
    out->Put('\n');
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
}

void PutText(std::string_view s, size_t indent, Out* out) {
  switch (ChooseStyle(s, false)) {
    case Style::kPlain:
      out->Put(s);
      out->Put('\n');
      break;
    case Style::kDouble:
      PutDoubleQuoted(s, out);
      out->Put('\n');
      break;
    case Style::kLiteral:
      PutLiteral(s, indent, out);
      break;
  }
}

// The decimal digits of v and a line feed.
template <typename T>
void PutIntegerLine(T v, Out* out) {
  char* p = out->Room(Out::kShortRoom);
  p = std::to_chars(p, p + Out::kShortRoom - 1, v).ptr;
  *p++ = '\n';
  out->Commit(p);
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
// of the key or the dash that the value follows. The kinds that have a text
// of their own are handled here, in one switch; text, the usual kind, is
// taken apart from it, so that a conditional branch, which the processor
// guesses far better than the switch's jump, decides it.
void PutScalar(const Value& v, size_t indent, std::string* scratch, Out* out) {
  if (v.kind() == Kind::kText) {
    PutText(v.text(), indent, out);
    return;
  }
  switch (v.kind()) {
    case Kind::kText:
      return;  // above
    case Kind::kNull:
      out->Put("null\n");
      return;
    case Kind::kBool:
      out->Put(v.as_bool() ? "true\n" : "false\n");
      return;
    case Kind::kUint:
      PutIntegerLine(v.as_uint(), out);
      return;
    case Kind::kInt:
      PutIntegerLine(v.as_int(), out);
      return;
    case Kind::kWord:
      PutIntegerLine(v.word(), out);
      return;
    case Kind::kFloat:
      scratch->clear();
      AppendFloat(v.as_float(), scratch);
      scratch->push_back('\n');
      out->Put(*scratch);
      return;
    case Kind::kMap:
      out->Put("{}\n");
      return;
    case Kind::kSeq:
      // No tag is an empty view without storage, which memcpy must not get.
      if (std::string_view tag = ListTagText(v); !tag.empty()) out->Put(tag);
      out->Put("[]\n");
      return;
    case Kind::kBytes:
      out->Put("[]\n");
      return;
    case Kind::kKept:
      out->Put(v.kept());
      out->Put('\n');
      return;
    case Kind::kTime:
      // With its tag, so that this reader reads a point in time back, as
      // the Python reader does.
      scratch->assign("!!timestamp ");
      AppendTimestamp(v.time(), scratch);
      scratch->push_back('\n');
      out->Put(*scratch);
      return;
  }
}

class Writer {
 public:
  explicit Writer(Out* out) : out_(out) {}

  void Run(const Element& root) {
    if (root.empty()) {
      out_->Put("{}\n");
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
        out_->Indent(indent);
      }
      switch (f.type) {
        case Frame::kMap: {
          const Entry& e = f.entries[i];
          PutKey(e.key(), indent);
          AfterKey(e.value, indent);
          break;
        }
        case Frame::kSeq:
          out_->Put("- ");
          Item(f.items[i], indent);
          break;
        case Frame::kBytes: {
          char* p = out_->Room(Out::kShortRoom);
          *p++ = '-';
          *p++ = ' ';
          out_->Commit(p);
          PutIntegerLine(static_cast<unsigned>(static_cast<unsigned char>(f.bytes[i])), out_);
          break;
        }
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

  // A key longer than a reader takes in the short form goes after "? ", on
  // a line of its own. Its length is known before it is written: the key
  // itself when plain, else its quoted form, made aside unless the key
  // alone is too long already.
  void PutKey(std::string_view key, size_t indent) {
    if (!key.empty() && key[0] == kTypedKey) {
      // Plain, as it was read, so that the Python reader reads it alike.
      key.remove_prefix(1);
      bool explicit_key = key.size() > kMaxSimpleKey;
      if (explicit_key) out_->Put("? ");
      out_->Put(key);
      if (explicit_key) {
        out_->Put('\n');
        out_->Indent(indent);
      }
      return;
    }
    std::string_view text = key;
    bool quoted = ChooseStyle(key, true) != Style::kPlain;
    if (quoted && key.size() + 2 <= kMaxSimpleKey) {
      scratch_.clear();
      StringOut aside{&scratch_};
      PutDoubleQuoted(key, &aside);
      text = scratch_;
      quoted = false;
    }
    bool explicit_key = quoted || text.size() > kMaxSimpleKey;
    if (explicit_key) out_->Put("? ");
    if (quoted) {
      PutDoubleQuoted(key, out_);
    } else {
      out_->Put(text);
    }
    if (explicit_key) {
      out_->Put('\n');
      out_->Indent(indent);
    }
  }

  void AfterKey(const Value& v, size_t indent) {
    if (!TakesOwnLines(v)) {
      out_->Put(": ");
      PutScalar(v, indent, &scratch_, out_);
    } else if (v.kind() == Kind::kMap) {
      out_->Put(":\n");
      PushMap(v.map(), indent + 2, false);
    } else if (std::string_view tag = ListTagText(v); !tag.empty()) {
      out_->Put(": ");
      out_->Put(tag.substr(0, tag.size() - 1));
      out_->Put('\n');
      PushSeq(v, indent, false);
    } else {
      out_->Put(":\n");
      PushSeq(v, indent, false);
    }
  }

  void Item(const Value& v, size_t indent) {
    if (!TakesOwnLines(v)) {
      PutScalar(v, indent, &scratch_, out_);
    } else if (v.kind() == Kind::kMap) {
      PushMap(v.map(), indent + 2, true);
    } else if (std::string_view tag = ListTagText(v); !tag.empty()) {
      out_->Put(tag.substr(0, tag.size() - 1));
      out_->Put('\n');
      PushSeq(v, indent + 2, false);
    } else {
      PushSeq(v, indent + 2, true);
    }
  }

  Out* out_;
  std::vector<Frame> stack_;
  std::string scratch_;  // a number's or a key's text before it is written
};

}  // namespace

void AppendDoubleQuoted(std::string_view s, std::string* out) {
  StringOut aside{out};
  PutDoubleQuoted(s, &aside);
}

bool PlainAfterTag(std::string_view s) {
  if (s.empty()) return false;
  uint8_t lead = kLead[static_cast<unsigned char>(s[0])];
  if ((lead & kLeadQuote) || ((lead & kLeadDash) && (s.size() == 1 || IsBlank(s[1])))) {
    return false;
  }
  if (s.back() == ':') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(s[i]);
    if (u < 0x20 || u >= 0x7F || u == '#') return false;
    if (u == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
  }
  return true;
}

lib::Status Render(const Element& root, const RenderSink& sink) {
  Out out(sink);
  Writer(&out).Run(root);
  out.Flush();
  return lib::Status::OK();
}

lib::Status Render(const Element& root, std::string* out) {
  out->clear();
  return Render(root, [out](std::string_view piece) { out->append(piece); });
}

}  // namespace yaml
