// The serial port redirection: OctoPrint's settings file is changed so that
// its serial connection uses /tmp/printer, both as its port and as its only
// additional port, and written back after a backup copy of the former file.
#ifndef PKG_INSTALLER_EDIT_H_
#define PKG_INSTALLER_EDIT_H_

namespace installer {

inline constexpr char kOctoprintConfig[] = "/home/pi/.octoprint/config.yaml";
inline constexpr char kPrinterPort[] = "/tmp/printer";

// Loads OctoPrint's settings, puts "serial.port" and "serial.additionalPorts",
// saves, and logs the change. Returns only on success: every failure is a
// fatal log line, which ends the process with exit status 1.
void FixOctoprintPortPath();

}  // namespace installer

#endif  // PKG_INSTALLER_EDIT_H_
