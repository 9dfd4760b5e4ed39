// SPDX-License-Identifier: GPL-3.0-or-later
// Start-up of the settings: Init fills config::GlobalConfig from
// /etc/config and from /home/pi/karvelon.cfg, the latter read and parsed by
// pi's child of the run, because pi owns and writes it. A file that is
// missing or ill-formed is not reported; whatever the files gave,
// GlobalConfig is set afterwards. Called once, as soon as the installer
// holds its lock and has started GlobalPi, before every other step.
//
// GlobalPi is the run's one child that is pi for good (lib::UserChild): the
// installer starts it before the settings are read, with the works below,
// and asks it in turn for the product settings, the configs home's template
// and the whole OctoPrint step; it ends once the last of them is done, or
// with the process.
#ifndef PKG_CONFIG_GLOBAL_H_
#define PKG_CONFIG_GLOBAL_H_

#include <sys/types.h>

#include <cstdint>

#include "internal/lib/lib.h"

namespace config {

inline constexpr char kGlobalSettingsFile[] = "/etc/config";
inline constexpr char kProductSettingsFile[] = "/home/pi/karvelon.cfg";
// pi, the working user, whose home holds the product settings file and
// whose files the installer reads and writes in a child that is pi.
inline constexpr uid_t kPiUid = 1000;
inline constexpr gid_t kPiGid = 1000;
// The address space of such a child, which bounds what pi's input can make
// it take. It is chosen with the read limit (lib::kMaxFileSize, 16 MiB) so
// that every file within that limit loads: the worst shape, a one-line list
// of small numbers, peaks at about 17.8 bytes a byte, some 285 MiB for
// 16 MiB, and the rest is margin (a file of the print server's kind takes
// under 3 bytes a byte). Out of memory then cannot come from a file the
// run reads, only from a limit pi set lower on his own child; on a board of
// 1 GiB this stays well below what the kernel's OOM killer would step in
// for. See BENCHMARKS.md.
inline constexpr uint64_t kPiAddressSpace = uint64_t{384} << 20;
// How long the installer waits for an answer of pi's child, unless the work
// needs longer.
inline constexpr int kPiTimeLimitMs = 60'000;

// What pi's child can be asked for: the number of each work among the works
// it is started with.
enum PiWork : size_t { kSettingsWork, kTemplateWork, kOctoprintWork };

extern lib::UserChild GlobalPi;

// Fails only when pi's child failed (it could not be started, was killed,
// or did not answer in time): then no later request can be answered, and
// the error ("process as uid 1000: ...") names the child's failure.
lib::Status Init();

}  // namespace config

#endif  // PKG_CONFIG_GLOBAL_H_
