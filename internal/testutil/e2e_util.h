// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers that the end-to-end tests share beside the sandbox: reading
// a run's log and files, the standard board, making a repository file that
// is slow to send, the names under which strace shows the installer's
// system calls, and the time that tests of many runs give them.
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

// True when the installer's system calls reach the kernel through 32-bit
// ARM's interface: $INSTALLER_BIN is a 32-bit ARM program and no launcher
// starts it, so a 32-bit ARM kernel, or an arm64 kernel's compat layer,
// serves it. Under an emulator its calls reach the build machine's kernel
// as that kernel's own.
bool InstallerCallsAre32BitArm();

// strace's name, for the installer's calls, of the system call that x86-64
// and arm64 name `name`: 32-bit ARM serves the calls with 32-bit ids and
// those with 64-bit sizes and offsets under names of their own (fchown32,
// setresuid32, fcntl64, sync_file_range2, ...) where
// InstallerCallsAre32BitArm(). Any other name, and every name elsewhere,
// as it is.
std::string TracedCallName(const std::string& name);

// seconds times the whole number in $E2E_TIME_FACTOR, or seconds when it is
// unset: the time limits of the tests that run the installer many times or
// on large inputs (the attacker loops, the fault injection, the exhausted
// memory), for a machine much slower than the build machine, such as a
// booted ARM system under full emulation. It never changes how many runs a
// test asks for. A value that is not a whole number from 1 to 100 fails the
// test.
int ScaledSeconds(int seconds);

// A board before its first run, with everything the path table and the port
// step need: "hw = testhw" in /etc/config; pi's home, mode 0700; the
// template of printer.cfg in the configs home (pi's, 0600); OctoPrint's
// directory and settings, pi's as OctoPrint makes them; the git service's
// repository testhw (printer_hw.cfg holding kHwCfg, and macros/start.cfg); a
// pre-script that succeeds and a post-script that touches /root/post-ran;
// /root in the snapshot. The hardware directory is missing, so a run clones.
Device StandardDevice();

// A setup hook that gives the sandbox pi's account as a board has it: uid
// 1000 named pi, in the groups pi (1000) and sudo (27), whatever the host's
// databases say of those ids.
inline constexpr char kPiAccount[] =
    "sed -i '/^[^:]*:[^:]*:1000:/d; /^pi:/d' /etc/passwd\n"
    "echo 'pi:x:1000:1000::/home/pi:/bin/bash' >> /etc/passwd\n"
    "sed -i '/^[^:]*:[^:]*:27:/d; /^[^:]*:[^:]*:1000:/d; /^pi:/d; /^sudo:/d' /etc/group\n"
    "printf 'pi:x:1000:\\nsudo:x:27:pi\\n' >> /etc/group\n";

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_E2E_UTIL_H_
