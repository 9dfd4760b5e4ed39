// SPDX-License-Identifier: GPL-3.0-or-later
// Paths and texts that several end-to-end tests of the installer share: the
// places a run reads and writes, OctoPrint's settings before and after the
// port step, and the line that reports the step done. They are the
// installer's own texts written out by hand, never taken from its code.
#ifndef INTERNAL_TESTUTIL_E2E_TEXTS_H_
#define INTERNAL_TESTUTIL_E2E_TEXTS_H_

namespace testutil {

// printer.cfg's template in the configs home, and the copy a run makes.
inline constexpr char kTemplate[] = "/home/pi/.setup/cfg/home/pi/printer.cfg";
inline constexpr char kPrinterCfg[] = "/home/pi/printer.cfg";

// OctoPrint's settings file and its backup.
inline constexpr char kSettings[] = "/home/pi/.octoprint/config.yaml";
inline constexpr char kBackup[] = "/home/pi/.octoprint/config.yaml.backup";

// Settings with a port and a baud rate, and the same after a run's port step.
inline constexpr char kOldSettings[] = "serial:\n  port: /dev/ttyACM0\n  baudrate: 250000\n";
inline constexpr char kNewSettings[] =
    "serial:\n  additionalPorts:\n  - /tmp/printer\n  baudrate: 250000\n  port: /tmp/printer\n";

// The log line of a port step that succeeded, without its line feed.
inline constexpr char kSuccess[] = "Changed port in Octoprint config to: /tmp/printer";

// The hardware repository's printer_hw.cfg in the standard device.
inline constexpr char kHwCfg[] = "[mcu]\nserial: /dev/ttyS0\n";

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_E2E_TEXTS_H_
