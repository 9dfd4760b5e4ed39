// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/e2e_util.h"

#include <cstdint>
#include <sstream>

#include "internal/testutil/e2e_texts.h"

namespace testutil {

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
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back("0123456789abcdef"[(x >> 33) & 15]);
    if (out.size() % 64 == 63) out.push_back('\n');
  }
  return out;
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
  d.Snapshot("/root");
  return d;
}

}  // namespace testutil
