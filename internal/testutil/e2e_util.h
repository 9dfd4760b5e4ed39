// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers that the end-to-end tests share beside the sandbox: reading
// a run's log and files, the standard board, and making a repository file
// that is slow to send.
//
// Noise gives size bytes of hexadecimal digits in lines of 64 that compress
// badly, always the same for the same size: a repository file made of it
// makes the git service's pack far longer than its other answers, so a test
// can cut or stall the service while the pack is being sent.
#ifndef INTERNAL_TESTUTIL_E2E_UTIL_H_
#define INTERNAL_TESTUTIL_E2E_UTIL_H_

#include <cstddef>
#include <string>
#include <vector>

#include "internal/testutil/sandbox.h"

namespace testutil {

// The lines of text, without their line feeds.
std::vector<std::string> Lines(const std::string& text);

// The tab-separated fields of line (one more than it has tabs).
std::vector<std::string> TabFields(const std::string& line);

// The lines of a log that begin, after the date and time, with prefix.
std::vector<std::string> LogLinesWith(const std::string& log, const std::string& prefix);

// LogLinesWith(log, "Install: err: ").
std::vector<std::string> InstallErrors(const std::string& log);

// The last line of a log without its date and time; empty for an empty log.
std::string LastLogLine(const std::string& log);

// The content of the file at path in r's snapshot, or "<missing>" when the
// snapshot has no entry there.
std::string Content(const RunResult& r, const std::string& path);

std::string Noise(size_t size);

// A board before its first run, with everything the path table and the port
// step need: "hw = testhw" in /etc/config; pi's home, mode 0700; the
// template of printer.cfg in the configs home (pi's, 0600); OctoPrint's
// directory and settings, pi's as OctoPrint makes them; the git service's
// repository testhw (printer_hw.cfg holding kHwCfg, and macros/start.cfg); a
// pre-script that succeeds and a post-script that touches /root/post-ran;
// /root in the snapshot. The hardware directory is missing, so a run clones.
Device StandardDevice();

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_E2E_UTIL_H_
