// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/lib/log.h"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "internal/lib/sys.h"

namespace lib {

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0.
size_t Utf8Length(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// The code point of the valid UTF-8 sequence seq.
uint32_t CodePoint(std::string_view seq) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(seq[i])); };
  if (seq.size() == 1) return b(0);
  uint32_t cp = b(0) & (0x7Fu >> seq.size());
  for (size_t i = 1; i < seq.size(); ++i) cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

// Unicode's format characters (class Cf) and its line and paragraph
// separators (Zl, Zp): invisible, or read as a line break by some
// terminals and viewers. Shown raw, they would let a text read otherwise
// than its bytes go, turn its direction, or start what looks like a line of
// its own.
constexpr struct {
  uint32_t first, last;
} kHidden[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},
    {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsHidden(uint32_t cp) {
  for (const auto& r : kHidden) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

void AppendEscaped(std::string* out, unsigned char c) {
  out->append("\\x");
  AppendHex(c, 2, out);
}

// Printable and PrintableLines, cut after kMaxLogged bytes when cut.
std::string Escaped(std::string_view text, bool keep_line_feeds, bool cut) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxLogged + 32));
  size_t i = 0;
  while (i < text.size()) {
    if (cut && out.size() >= kMaxLogged) {
      out.append("[cut, " + std::to_string(text.size() - i) + " more bytes]");
      break;
    }
    auto c = static_cast<unsigned char>(text[i]);
    // A kept line feed ends the text or starts an indented line, so that no
    // line of the text can pass for an entry of the log.
    bool kept_line_feed = c == '\n' && keep_line_feeds &&
                          (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t');
    if (c == '\t' || kept_line_feed || (c >= 0x20 && c < 0x7F)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t n = c >= 0x80 ? Utf8Length(text.substr(i)) : 0;
    // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
    bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
    if (n == 0 || c1 || IsHidden(CodePoint(text.substr(i, n)))) {
      size_t bad = n == 0 ? 1 : n;
      for (size_t k = 0; k < bad; ++k) AppendEscaped(&out, static_cast<unsigned char>(text[i + k]));
      i += bad;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace

void AppendHex(uint32_t value, int digits, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out->push_back(kHex[(value >> (4 * k)) & 0xF]);
}

std::string Printable(std::string_view text) { return Escaped(text, false, true); }

std::string PrintableLines(std::string_view text) { return Escaped(text, true, true); }

std::string Relayed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.starts_with(kRelayMark)) out.append(kRelayMark);
    out.append(Escaped(line, false, false)).push_back('\n');
    at = end + 1;
  }
  return out;
}

namespace {

// Fill and Format: each argument shown as show makes it.
template <typename Show>
std::string FillShown(std::string_view format, std::initializer_list<std::string_view> args,
                      Show show) {
  std::string out;
  out.reserve(format.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'v' && arg != args.end()) {
      out.append(show(*arg++));
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

}  // namespace

std::string Fill(std::string_view format, std::initializer_list<std::string_view> args) {
  return FillShown(format, args, [](std::string_view arg) { return arg; });
}

std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  return FillShown(format, args, Printable);
}

std::string LogEntry(std::string_view message, std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char prefix[64];
  int n = snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string entry;
  entry.reserve(static_cast<size_t>(n) + message.size() + 1);
  entry.append(prefix, static_cast<size_t>(n)).append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');
  return entry;
}

void Log(std::string_view message) {
  // A failed write to standard error has nowhere to be reported.
  (void)WriteAll(STDERR_FILENO, LogEntry(message, std::time(nullptr)));
}

void Fatal(std::string_view message) {
  Log(message);
  ExitNow(1);
}

}  // namespace lib
