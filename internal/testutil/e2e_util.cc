// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/e2e_util.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/testutil/e2e_texts.h"

namespace testutil {

// Turns a run's log and snapshot into pieces that a test can compare, and builds the board and the
// limits for such a run. The log helpers strip the date and time first and then work line by line,
// so a prefix is matched against the message alone. TracedCallName asks InstallerCallsAre32BitArm,
// which reads the program's header afresh at each call. StandardDevice only fills a Device;
// running it is left to the test.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    f.push_back(line.substr(start, tab - start));
  }
  f.push_back(line.substr(start));
  return f;
}

std::vector<std::string> LogLinesWith(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(StripLogPrefixes(log))) {
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

std::vector<std::string> InstallErrors(const std::string& log) {
  return LogLinesWith(log, "Install: err: ");
}

std::string LastLogLine(const std::string& log) {
  std::vector<std::string> lines = Lines(StripLogPrefixes(log));
  return lines.empty() ? "" : lines.back();
}

std::string Content(const RunResult& r, const std::string& path) {
  const Entry* e = r.Find(path);
  return e == nullptr ? "<missing>" : e->content;
}

std::string Noise(size_t size) {
  std::string out;
  uint64_t x = 12345;
  while (out.size() < size) {
    // A linear congruential step modulo 2^64. The digit comes from bits 33 to 36, because the low
    // bits of such a generator repeat quickly (the lowest four every 16 steps) and would compress
    // well.
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back("0123456789abcdef"[(x >> 33) & 15]);
    if (out.size() % 64 == 63) out.push_back('\n');
  }
  return out;
}

bool InstallerCallsAre32BitArm() {
  if (!InstallerLauncher().empty()) return false;
  // The ELF header's class (1: 32-bit) and, little-endian, its machine (40:
  // ARM).
  char header[20] = {};
  std::ifstream in(InstallerBin(), std::ios::binary);
  // A file that is missing or shorter than 20 bytes counts as no ARM program.
  if (!in.read(header, sizeof header)) return false;
  return std::string(header, 4) == "\177ELF" && header[4] == 1 && header[5] == 1 &&
         header[18] == 40 && header[19] == 0;
}

std::string TracedCallName(const std::string& name) {
  static const std::map<std::string, std::string> kArm32 = {
      {"fchown", "fchown32"},
      {"fcntl", "fcntl64"},
      {"fstat", "fstat64"},
      {"newfstatat", "fstatat64"},
      {"getgroups", "getgroups32"},
      {"getresgid", "getresgid32"},
      {"getresuid", "getresuid32"},
      {"setgroups", "setgroups32"},
      {"setresgid", "setresgid32"},
      {"setresuid", "setresuid32"},
      {"sync_file_range", "sync_file_range2"},
  };
  auto it = kArm32.find(name);
  // The table is asked first, so the header is read just for a name that could change.
  return it == kArm32.end() || !InstallerCallsAre32BitArm() ? name : it->second;
}

int ScaledSeconds(int seconds) {
  const char* text = getenv("E2E_TIME_FACTOR");
  if (text == nullptr) return seconds;
  int factor = 0;
  const char* end = text + strlen(text);
  auto [at, ec] = std::from_chars(text, end, factor);
  // from_chars takes no leading blank or plus sign and stops at the first character that is no
  // digit, so at != end refuses "2x". A refused value fails the test but leaves seconds unscaled;
  // "4" turns 30 into 120.
  if (ec != std::errc() || at != end || factor < 1 || factor > 100) {
    ADD_FAILURE() << "E2E_TIME_FACTOR is not a whole number from 1 to 100: " << text;
    return seconds;
  }
  return seconds * factor;
}

Device StandardDevice() {
  Device d;
  d.File("/etc/config", "hw = testhw\n");
  d.Dir("/home/pi", 0700, 1000, 1000);
  d.File(kTemplate, "[printer]\nkinematics: corexy\n", 0600, 1000, 1000);
  d.Dir("/home/pi/.octoprint", 0700, 1000, 1000);
  d.File(kSettings, "serial:\n  port: /dev/ttyACM0\n", 0600, 1000, 1000);
  d.HwRepo("testhw");
  d.HwFile("testhw", "printer_hw.cfg", kHwCfg);
  d.HwFile("testhw", "macros/start.cfg", "[gcode_macro START]\n");
  d.HelperPre("#!/bin/bash\nexit 0\n");
  d.HelperPost("#!/bin/bash\ntouch /root/post-ran\n");
  // Launch snapshots /home and /etc/config by itself; /root has to be asked for, or a test could
  // not see /root/post-ran.
  d.Snapshot("/root");
  return d;
}

}  // namespace testutil
