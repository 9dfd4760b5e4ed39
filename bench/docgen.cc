// SPDX-License-Identifier: GPL-3.0-or-later
#include "bench/docgen.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace bench {
namespace {

// Makes YAML text of a requested size by appending to a string, with the choices drawn from a
// seeded Rng. Document picks the builder by style name: Generator writes the settings style,
// DumpGenerator writes dump and anchors, and flowlist is built in place without the seed. Both
// classes add plugins until the text reaches the size, then write the closing sections and move
// the text out of Run, so an object serves one Run. The order of draws is part of the output:
// adding, dropping or moving a draw, or resizing a table, changes what follows for the same seed.
constexpr std::array<std::string_view, 48> kWords = {
    "enabled", "port",   "speed",    "timeout",  "profile",  "name",   "command", "path",
    "url",     "stream", "snapshot", "flip",     "rotate",   "bed",    "tool",    "extruder",
    "offset",  "limit",  "retry",    "interval", "cache",    "user",   "group",   "theme",
    "color",   "layer",  "height",   "width",    "filament", "nozzle", "fan",     "temp",
    "max",     "min",    "auto",     "notify",   "webhook",  "token",  "server",  "client",
    "show",    "hide",   "check",    "level",    "mode",     "target", "source",  "count"};

// Written without quotes, so an entry must not hold a colon and a space, or a space and a hash, or
// start with a YAML indicator. The colons in the URL and in 12:30 have no space after them, and
// the star of ttyACM* stands at the end, where it starts no alias.
constexpr std::array<std::string_view, 16> kPlainTexts = {
    "default",
    "octoprint.access.users.FilebasedUserManager",
    "/dev/ttyUSB0",
    "/home/pi/.octoprint/uploads",
    "http://127.0.0.1:8080/?action=stream",
    "sudo service octoprint restart",
    "Suppress temperature messages",
    "1.4.2",
    "2023-05-01",
    "12:30",
    "G28 X Y",
    "M105",
    "on",
    "PLA+ silk",
    "Printer 3 (workshop)",
    "ttyACM*"};

constexpr std::array<std::string_view, 8> kUnicodeTexts = {
    "Drucker im Keller", "Ärger mit Düse",     "принтер в мастерской",
    "café imprimante",   "日本語のプリンター", "Škoda filament",
    "Ελληνικά",          "naïve résumé"};

// Raw strings, so the backslashes and the outer quotes reach the document as they stand and the
// YAML loader has escapes to decode.
constexpr std::array<std::string_view, 8> kDoubleQuoted = {R"("Send: M105")",
                                                           R"("say \"hello\"")",
                                                           R"("C:\\printer\\jobs")",
                                                           R"("line one\nline two")",
                                                           R"("tab\there")",
                                                           R"("caf\u00e9")",
                                                           R"("key: value # not a comment")",
                                                           R"("")"};

// In single quotes a backslash is plain text and a doubled quote is the one escape. The quotes
// matter: bare, #ffcc00 would be a comment, a: b a mapping, and yes a boolean under YAML 1.1.
constexpr std::array<std::string_view, 6> kSingleQuoted = {
    R"('(Send: (N\d+\s+)?M105)|(Recv:\s+(ok\s+)?.*(B|T\d*):\d+)')",
    R"('it''s fine')",
    R"('yes')",
    R"('0755')",
    R"('#ffcc00')",
    R"('a: b')"};

// Lines for Literal's block scalars. None starts with a space: the first line of a block sets its
// indentation, and a deeper first line would leave the next ones outside the block.
constexpr std::array<std::string_view, 8> kGcodeLines = {
    "G28 ; home all axes", "G1 Z5 F5000", "M104 S{{ temp }}", "M140 S60", "G92 E0", "M106 S255",
    "G1 X10 Y10 F3000",    "M84"};

// splitmix64: fixed output for a seed on every platform, unlike the
// standard library's distributions.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  // The state steps by an odd constant and wraps modulo 2^64, so it passes through all 64-bit
  // values before it repeats. The shifts and multiplications then mix a copy, and the state itself
  // stays a plain counter.
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1. n must not be 0, as the modulo would divide by zero.
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
  // Both ends are included: Between(1, 6) is 1 + Below(6), so 1 to 6. hi must not be less than lo,
  // and the full 32-bit range would wrap the count to 0.
  uint32_t Between(uint32_t lo, uint32_t hi) { return lo + Below(hi - lo + 1); }
  // Takes one draw whatever p is; Percent(30) is true for the draws 0 to 29.
  bool Percent(uint32_t p) { return Below(100) < p; }

 private:
  uint64_t state_;
};

// Builds the settings style. Its helpers append to out_ at the indent they are given and escape
// nothing, so callers pass values that are already valid YAML, quotes included.
class Generator {
 public:
  Generator(size_t size, uint64_t seed) : rng_(seed), size_(size) { out_.reserve(size + 8192); }

  // Head goes first because Plugins counts its bytes towards size_. Tail comes after that count is
  // closed, so its bytes are added on top of the size.
  std::string Run() {
    Head();
    Plugins();
    Tail();
    // The move is written out because returning a member would otherwise copy the whole text.
    return std::move(out_);
  }

 private:
  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }
  void Line(int indent, std::string_view text) {
    Indent(indent);
    out_ += text;
    out_ += '\n';
  }
  void Pair(int indent, std::string_view key, std::string_view value) {
    Indent(indent);
    out_ += key;
    out_ += ": ";
    out_ += value;
    out_ += '\n';
  }
  std::string Number(uint64_t v) { return std::to_string(v); }
  // "-" and digits, built by insertion: GCC 12 at -O3 warns falsely
  // (-Wrestrict) on a literal followed by operator+ of a std::string.
  static std::string Signed(std::string digits) {
    digits.insert(digits.begin(), '-');
    return digits;
  }

  // count unique camelCase keys, none of them in taken: in byte order, as
  // the print server writes its settings, or in the order made for a
  // hand-edited plugin.
  std::vector<std::string> Keys(int count, const std::vector<std::string>& taken) {
    // Starting from the taken names lets one search reject both those and the keys made so far.
    std::vector<std::string> used = taken;
    for (int i = 0; i < count; ++i) {
      std::string key(kWords[rng_.Below(kWords.size())]);
      if (rng_.Percent(70)) {
        std::string_view second = kWords[rng_.Below(kWords.size())];
        // Turns "bed" and "port" into "bedPort". The arithmetic needs words that start with a
        // lower-case ASCII letter.
        key += static_cast<char>(second[0] - 'a' + 'A');
        key += second.substr(1);
      }
      std::string unique = key;
      // Repeated keys get the first free number: with "port" and "port2" in use, a third "port"
      // becomes "port3". Duplicate keys in a mapping would not be valid YAML.
      for (int n = 2; Contains(used, unique); ++n) unique = key + std::to_string(n);
      used.push_back(unique);
    }
    // The taken names still stand at the front here, so they must be cut off before the sort mixes
    // them with the new keys.
    used.erase(used.begin(), used.begin() + static_cast<std::ptrdiff_t>(taken.size()));
    if (!hand_edited_) std::sort(used.begin(), used.end());
    return used;
  }
  static bool Contains(const std::vector<std::string>& v, const std::string& s) {
    for (const std::string& x : v) {
      if (x == s) return true;
    }
    return false;
  }

  std::string Hex(int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < digits; ++i) s += kHex[rng_.Below(16)];
    return s;
  }

  // A scalar written after "key: " or "- ".
  std::string Scalar() {
    // The case labels are weights in twentieths: plain texts have four of them, or 20 percent, and
    // the default branch stands for 19 alone, or 5 percent.
    switch (rng_.Below(20)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return std::string(kPlainTexts[rng_.Below(kPlainTexts.size())]);
      case 4:
        return std::string(kUnicodeTexts[rng_.Below(kUnicodeTexts.size())]);
      case 5:
      case 6:
        return std::string(kDoubleQuoted[rng_.Below(kDoubleQuoted.size())]);
      case 7:
        return std::string(kSingleQuoted[rng_.Below(kSingleQuoted.size())]);
      case 8:
      case 9:
      case 10:
        // The bound is drawn before the number, so about half of these integers stay below 100 and
        // the rest spread up to 999999.
        return Number(rng_.Below(rng_.Percent(50) ? 100 : 1000000));
      case 11:
        return Signed(Number(rng_.Between(1, 500)));
      case 12:
      case 13: {
        std::string f = Number(rng_.Below(300)) + "." + Number(rng_.Below(100));
        return rng_.Percent(20) ? Signed(f) : f;
      }
      case 14:
      case 15:
      case 16:
        return rng_.Percent(50) ? "true" : "false";
      case 17:
        return rng_.Percent(70) ? "null" : "~";
      case 18:
        return Hex(32);
      default:
        return std::string(kWords[rng_.Below(kWords.size())]) + "_" + Number(rng_.Below(1000));
    }
  }

  // Holds zero to four numbers; with zero the brackets close at once and the value is an empty
  // list.
  void FlowList(int indent, std::string_view key) {
    std::string v = "[";
    uint32_t n = rng_.Below(5);
    for (uint32_t i = 0; i < n; ++i) {
      if (i > 0) v += ", ";
      v += Number(rng_.Below(1000));
    }
    v += "]";
    Pair(indent, key, v);
  }

  // The dashes stand at the key's own column, which YAML allows for a list inside a mapping. There
  // is at least one item, since a key with nothing below it would load as null and not as a list.
  void ScalarList(int indent, std::string_view key) {
    Indent(indent);
    out_ += key;
    out_ += ":\n";
    uint32_t n = rng_.Between(1, 6);
    for (uint32_t i = 0; i < n; ++i) Line(indent, "- " + Scalar());
  }

  // Entries of a mapping whose first line is already started (after "- ")
  // when first_inline is set.
  void Entries(int indent, int count, int depth, bool first_inline) {
    std::vector<std::string> keys = Keys(count, {});
    for (int i = 0; i < count; ++i) {
      const std::string& key = keys[static_cast<size_t>(i)];
      // The first key of a list item follows a dash already on the line, so it takes no indent of
      // its own. The kinds that need further lines are barred for it, because they would place
      // those lines by the indent 0. A draw of 4 there falls through to FlowList.
      bool inline_here = first_inline && i == 0;
      int at = inline_here ? 0 : indent;
      uint32_t kind = rng_.Below(100);
      // The limits are cumulative: 6 percent nested mappings, 4 scalar lists, 3 flow lists, 2
      // empty collections and the rest scalars. At depth 0 the first share falls to the scalar
      // lists, making them 10 percent.
      if (depth > 0 && kind < 6 && !inline_here) {
        Indent(at);
        out_ += key;
        out_ += ":\n";
        // The smaller depth ends the recursion: a call with depth 2 can nest two more levels of
        // mappings.
        Entries(indent + 2, static_cast<int>(rng_.Between(2, 6)), depth - 1, false);
      } else if (kind < 10 && !inline_here) {
        ScalarList(at, key);
      } else if (kind < 13) {
        FlowList(at, key);
      } else if (kind < 15 && !inline_here) {
        Pair(at, key, rng_.Percent(50) ? "{}" : "[]");
      } else {
        Pair(at, key, Scalar());
      }
    }
  }

  void DictList(int indent, std::string_view key, int depth) {
    Indent(indent);
    out_ += key;
    out_ += ":\n";
    uint32_t n = rng_.Between(1, 4);
    for (uint32_t i = 0; i < n; ++i) {
      Indent(indent);
      out_ += "- ";
      // The dash and its space are two characters wide, so indent + 2 lines the later keys up with
      // the first. For indent 4 the dash is at column 4 and the keys are at column 6, counting
      // from 0.
      Entries(indent + 2, static_cast<int>(rng_.Between(2, 5)), depth, true);
    }
  }

  void Literal(int indent, std::string_view key) {
    Indent(indent);
    out_ += key;
    // The bar keeps the final line break of the text and the bar with a minus strips it, so a
    // loader meets both endings.
    out_ += rng_.Percent(70) ? ": |\n" : ": |-\n";
    uint32_t n = rng_.Between(2, 8);
    for (uint32_t i = 0; i < n; ++i) Line(indent + 2, kGcodeLines[rng_.Below(kGcodeLines.size())]);
  }

  // One plugin's settings, without its name line.
  void Plugin() {
    // Set before any Keys call of this plugin, because Keys reads it at every nesting level: a
    // hand-edited plugin is unsorted all the way down.
    hand_edited_ = rng_.Below(8) == 0;
    Pair(4, "_config_version", Number(rng_.Between(1, 9)));
    int count = static_cast<int>(rng_.Between(6, 24));
    // _config_version is already written, so it is passed as taken. Standing first does not break
    // the byte order, as an underscore sorts before the lower-case letters that start the other
    // keys.
    std::vector<std::string> keys = Keys(count, {"_config_version"});
    for (const std::string& key : keys) {
      uint32_t kind = rng_.Below(100);
      if (kind < 12) {
        Indent(4);
        out_ += key;
        out_ += ":\n";
        Entries(6, static_cast<int>(rng_.Between(2, 8)), 2, false);
      } else if (kind < 22) {
        ScalarList(4, key);
      } else if (kind < 30) {
        DictList(4, key, 1);
      } else if (kind < 34) {
        Literal(4, key);
      } else if (kind < 38) {
        FlowList(4, key);
      } else {
        Pair(4, key, Scalar());
      }
    }
    hand_edited_ = false;
  }

  // The plugins mapping: plugins until the whole text reaches size_, then
  // put in order of their names.
  void Plugins() {
    std::vector<std::pair<std::string, std::string>> plugins;
    size_t total = out_.size();
    // The head is set aside so that out_ can serve as the scratch buffer for one plugin at a time,
    // since the helpers append nowhere else.
    std::string done = std::move(out_);
    for (int i = 0; total < size_; ++i) {
      std::string name =
          std::string(kWords[rng_.Below(kWords.size())]) + "_plugin_" + std::to_string(i);
      // Brings the string back to a known empty state after the move at the end of the previous
      // round.
      out_.clear();
      Plugin();
      // The 4 is for the name line: two spaces, a colon and a line break. The heading and the
      // _disabled lines are not counted, so the real text is slightly longer than total.
      total += name.size() + 4 + out_.size();
      plugins.emplace_back(std::move(name), std::move(out_));
    }
    // The names end in the loop index and so are unique, which means the sort never has to compare
    // the texts. The order is by bytes: bed_plugin_10 comes before bed_plugin_2.
    std::sort(plugins.begin(), plugins.end());
    out_ = std::move(done);
    out_.reserve(total + 8192);
    out_ += "plugins:\n";
    Line(2, "_disabled:");
    Line(2, "- cura");
    Line(2, "- pluginmanager.fake");
    for (const auto& [name, text] : plugins) {
      Line(2, name + ":");
      out_ += text;
    }
  }

  // The sections before plugins, then those after it, in key order.
  void Head() {
    out_ += "accessControl:\n";
    Pair(2, "salt", Hex(32));
    Pair(2, "userManager", "octoprint.access.users.FilebasedUserManager");
    out_ += "api:\n";
    Pair(2, "allowCrossOrigin", "false");
    Pair(2, "key", Hex(32));
    out_ += "appearance:\n";
    Pair(2, "color", "blue");
    Pair(2, "colorTransparent", "false");
    Pair(2, "name", "\"Workshop printer\"");
    out_ += "controls:\n";
    for (int i = 0; i < 3; ++i) {
      // controls is a top-level key, so its dashes stand at column 0. The items of children stand
      // at column 2, and layout and name, also at 2 but without a dash, belong to the outer item
      // again.
      Line(0, "- children:");
      Line(2, "- command: M106 S255");
      Line(4, "name: Fan on");
      Line(2, "- commands:");
      Line(4, "- M107");
      Line(4, "- M84");
      Line(4, "name: Fan off and motors off");
      Pair(2, "layout", "horizontal");
      Pair(2, "name", "Fan " + Number(static_cast<uint64_t>(i)));
    }
    out_ += "events:\n";
    Pair(2, "enabled", "true");
    Line(2, "subscriptions:");
    Line(2, "- command: echo \"print done\" >> /tmp/done.log");
    Line(4, "event: PrintDone");
    Line(4, "type: system");
    Line(2, "- command: M117 Started");
    Line(4, "event: PrintStarted");
    Line(4, "type: gcode");
    out_ += "folder:\n";
    Pair(2, "timelapse", "/home/pi/.octoprint/timelapse");
    Pair(2, "uploads", "/home/pi/.octoprint/uploads");
  }

  void Tail() {
    out_ += "printerProfiles:\n";
    Pair(2, "default", "_default");
    out_ += "serial:\n";
    // Must stay the first key of serial: the tests search for the two lines together.
    Line(2, "additionalPorts:");
    Line(2, "- /dev/ttyUSB*");
    Line(2, "- /tmp/printer0");
    Pair(2, "autoconnect", "true");
    Pair(2, "baudrate", "250000");
    Pair(2, "disconnectOnErrors", "false");
    Pair(2, "port", "/dev/ttyACM0");
    Line(2, "timeout:");
    Pair(4, "communication", "30.0");
    Pair(4, "detection", "1.5");
    Pair(4, "temperature", "5");
    out_ += "server:\n";
    Line(2, "commands:");
    Pair(4, "serverRestartCommand", "sudo service octoprint restart");
    Pair(4, "systemRestartCommand", "sudo shutdown -r now");
    Pair(4, "systemShutdownCommand", "sudo shutdown -h now");
    Pair(2, "firstRun", "false");
    Pair(2, "onlineCheck", "{enabled: true}");
    Pair(2, "secretKey", Hex(32));
    out_ += "system:\n";
    Line(2, "actions:");
    Line(2, "- action: streamon");
    Line(4, "command: sudo systemctl start webcamd");
    Line(4, "confirm: false");
    Line(4, "name: Start video stream");
    out_ += "temperature:\n";
    Line(2, "profiles:");
    for (std::string_view name : {"ABS", "PLA", "PETG"}) {
      Line(2, "- bed: " + Number(rng_.Between(50, 110)));
      Pair(4, "chamber", "null");
      Pair(4, "extruder", Number(rng_.Between(190, 250)));
      Pair(4, "name", name);
    }
    out_ += "terminalFilters:\n";
    Line(0, "- name: Suppress temperature messages");
    // The pattern holds a colon followed by a space, so it has to be quoted; single quotes leave
    // its backslashes alone.
    Line(2, R"(regex: '(Send: (N\d+\s+)?M105)|(Recv:\s+(ok\s+)?(B|T\d*):\d+)')");
    Line(0, "- name: Suppress SD status messages");
    Line(2, R"(regex: '(Send: (N\d+\s+)?M27)|(Recv: SD printing byte)')");
    out_ += "webcam:\n";
    Pair(2, "ffmpeg", "/usr/bin/ffmpeg");
    Pair(2, "snapshot", "http://127.0.0.1:8080/?action=snapshot");
    Pair(2, "stream", "/webcam/?action=stream");
    Pair(2, "timelapseEnabled", "true");
  }

  Rng rng_;
  size_t size_;
  // True while Plugin writes a plugin with unsorted keys; Keys reads it.
  bool hand_edited_ = false;
  std::string out_;
};

// The print server's own dump of its settings: PyYAML's safe_dump with
// default_flow_style=False, keys sorted, plugin sections of lists of small
// mappings, and long texts folded at 80 columns onto indented continuation
// lines, plain or in single quotes. With anchors, each plugin takes its
// defaults by "<<: *name" and its profile by an alias, as hand-kept files do,
// and anchors its endpoints, which a later plugin now and then repeats.
class DumpGenerator {
 public:
  DumpGenerator(size_t size, uint64_t seed, bool anchors)
      : rng_(seed), size_(size), anchors_(anchors) {
    out_.reserve(size + 8192);
  }

  std::string Run() {
    out_ += "accessControl:\n  salt: 0fb6e2c51cd94c5dbd3c3a1e0d5fa8b7\n";
    out_ += "appearance:\n  color: default\n  name: Printer 3 (workshop)\n";
    // The anchors d0 to d7 and p0 to p7 have to come before the plugins, as a YAML alias can refer
    // only to an anchor earlier in the text.
    if (anchors_) {
      out_ += "defaults:\n";
      for (int i = 0; i < kAnchored; ++i) {
        out_ += "  d" + std::to_string(i) + ": &d" + std::to_string(i) + "\n";
        Small(4);
        out_ += "  p" + std::to_string(i) + ": &p" + std::to_string(i) + "\n";
        ProfileList(4);
      }
    }
    out_ += "plugins:\n";
    // The test sees the whole text so far, so the last plugin may carry it past size_. If the
    // opening sections already reach size_, no plugin is written and plugins has a null value.
    for (int n = 0; out_.size() < size_; ++n) Plugin(n);
    out_ += "serial:\n  additionalPorts:\n  - /dev/ttyUSB*\n  autoconnect: true\n";
    out_ += "  baudrate: 250000\n  port: /dev/ttyACM0\n";
    out_ += "server:\n  firstRun: false\n  secretKey: 6bba54280366c0b5fd109a52395a18b6\n";
    return std::move(out_);
  }

 private:
  // Number of anchors of each sort. Plugin draws its aliases below the same constant, so each one
  // it picks has been defined.
  static constexpr int kAnchored = 8;

  void Indent(int n) { out_.append(static_cast<size_t>(n), ' '); }

  // A small mapping of a few scalar kinds at indent, its keys in order.
  void Small(int indent) {
    Indent(indent);
    out_ += "enabled: ";
    out_ += rng_.Percent(50) ? "true\n" : "false\n";
    Indent(indent);
    out_ += "interval: " + std::to_string(rng_.Below(100000)) + "\n";
    Indent(indent);
    out_ += "name: ";
    out_ += kWords[rng_.Below(kWords.size())];
    out_ += "\n";
    Indent(indent);
    out_ += "ratio: 0." + std::to_string(rng_.Below(1000)) + "\n";
  }

  // A list of small mappings at the column of its key, as safe_dump writes.
  void ProfileList(int indent) {
    int count = static_cast<int>(rng_.Between(1, 6));
    for (int i = 0; i < count; ++i) {
      Indent(indent);
      out_ += "- bed: " + std::to_string(rng_.Between(0, 110)) + "\n";
      Indent(indent + 2);
      out_ += "extruder: " + std::to_string(rng_.Between(180, 260)) + "\n";
      Indent(indent + 2);
      out_ += "name: ";
      out_ += rng_.Percent(50) ? "PLA\n" : "PETG\n";
    }
  }

  // A text of words, long enough to be folded, at indent on its key's line.
  void LongText(int indent) {
    bool quoted = rng_.Percent(30);
    // Twenty words are enough to fold: with the shortest words of three letters and 19 spaces they
    // take 79 columns, and the text starts at column 17.
    size_t words = rng_.Between(20, 120);
    size_t column = static_cast<size_t>(indent) + 13;  // after "description: "
    if (quoted) out_ += '\'';
    for (size_t w = 0; w < words; ++w) {
      std::string_view word = kWords[rng_.Below(kWords.size())];
      if (w > 0) {
        // A line break takes the place of the space, and a loader folds it back into one. With
        // indent 4, a first word "enabled" moves column from 17 to 24; "port" then fits, and
        // column becomes 29.
        if (column + word.size() > 80) {
          out_ += '\n';
          Indent(indent + 2);
          column = static_cast<size_t>(indent) + 2;
        } else {
          out_ += ' ';
          ++column;
        }
      }
      out_ += word;
      column += word.size();
      // A doubled quote is an escape only inside single quotes, so plain texts are left out;
      // "fan''s" loads as "fan's".
      if (quoted && rng_.Percent(5)) {
        out_ += "''s";
        column += 3;
      }
    }
    if (quoted) out_ += '\'';
    out_ += '\n';
  }

  void Plugin(int n) {
    char name[32];
    // The zero padding makes number order and byte order agree up to 999999, so these plugins need
    // no sort. Even ten digits fit in the buffer.
    std::snprintf(name, sizeof name, "  plugin_%06d:\n", n);
    out_ += name;
    if (anchors_) {
      // The merged mapping brings enabled, interval, name and ratio, none of which the plugin
      // writes at this level itself.
      out_ += "    <<: *d" + std::to_string(rng_.Below(kAnchored)) + "\n";
    }
    out_ += "    _config_version: " + std::to_string(rng_.Between(1, 9)) + "\n";
    out_ += "    description: ";
    LongText(4);
    if (anchors_) {
      // Every plugin's endpoints anchored, one plugin in eight repeating an
      // earlier one's.
      out_ += "    endpoints: &e" + std::to_string(n) + "\n";
    } else {
      out_ += "    endpoints:\n";
    }
    int count = static_cast<int>(rng_.Between(2, 8));
    for (int i = 0; i < count; ++i) {
      out_ += "    - method: ";
      out_ += rng_.Percent(50) ? "GET" : "POST";
      out_ += "\n      path: /api/plugin/";
      out_ += kWords[rng_.Below(kWords.size())];
      out_ += "\n      timeout: " + std::to_string(rng_.Between(1, 600)) + "\n";
    }
    if (anchors_) {
      out_ += "    profiles: *p" + std::to_string(rng_.Below(kAnchored)) + "\n";
    } else {
      out_ += "    profiles:\n";
      ProfileList(4);
    }
    out_ += "    settings:\n";
    Small(6);
    // From plugin 8 on, a step back of 1 to 8 cannot go below e0: n = 8 with a step of 8 gives
    // *e0.
    if (anchors_ && n >= 8 && rng_.Percent(12)) {
      out_ += "    sameAs: *e" + std::to_string(n - static_cast<int>(rng_.Between(1, 8))) + "\n";
    }
  }

  Rng rng_;
  size_t size_;
  bool anchors_;
  std::string out_;
};

}  // namespace

std::string SettingsDocument(size_t size, uint64_t seed) { return Generator(size, seed).Run(); }

std::string Document(std::string_view style, size_t size, uint64_t seed) {
  if (style == "settings") return SettingsDocument(size, seed);
  if (style == "dump") return DumpGenerator(size, seed, false).Run();
  if (style == "anchors") return DumpGenerator(size, seed, true).Run();
  if (style == "flowlist") {
    // One line: "numbers: [1,2,3,...]", with the serial section after it.
    std::string out = "numbers: [";
    out.reserve(size + 128);
    // The modulo keeps the numbers to five digits, going from 99999 to 0. The opening is 10 bytes
    // long, so for a size of 10 or less the list is empty.
    for (uint64_t i = 1; out.size() < size; ++i) {
      if (i > 1) out += ',';
      out += std::to_string(i % 100000);
    }
    out += "]\nserial:\n  additionalPorts:\n  - /dev/ttyUSB*\n  port: /dev/ttyACM0\n";
    return out;
  }
  return std::string();
}

}  // namespace bench
