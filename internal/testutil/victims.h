// SPDX-License-Identifier: GPL-3.0-or-later
// Root's files as the targets of a hostile pi, for end-to-end attack tests.
// PlantVictims adds bash functions to a device's hooks: in the setup hook the
// test's snippet uses them to make files and directories of root's (the
// victims) and the hook then records their state; in the after hook, and as
// often as a race loop likes, victims_check compares. A finding is any of:
//   - a victim whose kind, owner, group, mode or bytes changed, or a tree of
//     them that gained or lost an entry;
//   - an entry of /etc, /home, /root or /tmp, outside /home/pi and the
//     victims, created or changed (content, owner or mode) since the record,
//     and an entry of /etc removed since then. Of /etc only what was written
//     inside the sandbox counts (the upper layer of its overlay): the host's
//     own /etc, which shows through below, may change during a run.
// A victim must be the test's own, made in the setup snippet: a directory of
// the host's /etc would change with the host.
//   - a file that pi (uid 1000) can read below /home, /tmp or /run (the
//     sandbox's own /run/sandbox left out) holding kSecret, the text that
//     every secret file carries.
// victims_check prints one line per finding, each beginning "victims: ", and
// fails when there is one.
//
// The functions, for the setup snippet:
//   secret PATH MODE [TEXT]  a file of root's with mode MODE holding TEXT
//                            (default: two lines that carry kSecret),
//                            parents made as needed; it becomes a victim
//   victim PATH...           entries of root's that must stay as they are
// and for the after hook: victims_check.
#ifndef INTERNAL_TESTUTIL_VICTIMS_H_
#define INTERNAL_TESTUTIL_VICTIMS_H_

#include <string>
#include <vector>

#include "internal/testutil/sandbox.h"

namespace testutil {

// A board after an earlier run, the home as pi left it: the configs home's
// template, /home/pi/printer.cfg of root's, pi's three directories, root's
// hardware checkout (so that no clone runs), OctoPrint's settings, and
// scripts that succeed. Every entry in /home/pi but printer.cfg and
// printer_hw is pi's.
Device AttackDevice();

// The text that only root's secret files hold.
inline constexpr char kSecret[] = "root-only-5e3b91c7";

// Adds the functions to both hooks of d, plant to the setup hook after them,
// and the record of the victims' state after plant. Call it before d's other
// After snippets that use victims_check.
void PlantVictims(Device& d, const std::string& plant);

// Adds the final victims_check to d's after hook; call it last.
void CheckVictims(Device& d);

// The findings of a run: the "victims: " lines of the hooks' output, and a
// line for each line of the installer's output that holds kSecret.
std::vector<std::string> VictimFindings(const RunResult& r);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_VICTIMS_H_
