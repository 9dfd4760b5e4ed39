// SPDX-License-Identifier: GPL-3.0-or-later
// The serial port redirection: OctoPrint's settings file is loaded, its
// serial port and its list of additional ports are set to /tmp/printer, and
// it is saved after a backup copy of the former file is made beside it.
//
// The whole step (read, load, put, backup, render, compare, save) runs in
// pi's child of the run (pichild::GlobalPi), which is pi for good, as
// OctoPrint itself is: the settings, their directory and the backup are
// pi's, a link or swap there can only lead where pi could go, and a flaw in
// the YAML reader gives pi nothing he did not have. The installer only logs
// what the child reports, after checking it. The step succeeds or ends the
// process.
#ifndef PKG_INSTALLER_EDIT_H_
#define PKG_INSTALLER_EDIT_H_

#include "internal/pichild/pichild.h"

namespace installer {

inline constexpr char kOctoprintConfig[] = "/home/pi/.octoprint/config.yaml";
inline constexpr char kPrinterPort[] = "/tmp/printer";

// Returns only on success, after logging "Changed port in Octoprint config
// to: /tmp/printer". Every failure is one fatal log line ("Can't read
// Octoprint config: ...", "Can't change in Octoprint config: ...", "Can't
// save changes into Octoprint config: ...") and exit status 1; a child that
// pi stopped or killed, or that ran out of its memory limit outside the
// load and the save, is a failed save ("Can't save changes into Octoprint
// config: PATH: process as uid 1000: signal: killed", "...: no answer in
// 90 s").
void FixOctoprintPortPath();

// The work of pi's child for pichild::Request::kOctoprint: does the whole
// step and answers with its outcome, the selector that could not be put and
// the error's text.
pichild::OctoprintStep OctoprintWork();

}  // namespace installer

#endif  // PKG_INSTALLER_EDIT_H_
