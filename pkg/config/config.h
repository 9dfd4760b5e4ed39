// SPDX-License-Identifier: GPL-3.0-or-later
// The installer's settings: one record, filled at start-up from the system
// settings file (key "hw") and the product settings file ("log_level",
// "backend_port", "configs_home"), and one process-wide reference to it.
//
// Reading is forgiving: a file that is missing, unreadable, larger than
// kMaxSettingsSize or ill-formed adds nothing, and the record keeps its start
// values; the error is returned but shown nowhere. The files are never
// written. The product settings file can be read and parsed by a child that
// is another user for good (pi, who writes it; see GlobalPi), so that a link
// there cannot make root read a file that user may not read, and a flaw in
// the parse gives that user nothing more than his own rights; the child's
// values are checked before the record takes them.
#ifndef PKG_CONFIG_CONFIG_H_
#define PKG_CONFIG_CONFIG_H_

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/lib/lib.h"
#include "internal/lib/status.h"

namespace config {

inline constexpr char kDefaultBackendPort[] = "/home/pi/.klippy/pty";
inline constexpr char kDefaultConfigsHome[] = "/home/pi/.setup/cfg";
// A settings file longer than this is refused unread.
inline constexpr uint64_t kMaxSettingsSize = uint64_t{1} << 20;

struct config {
  std::string global_filename;  // the system settings file
  std::string filename;         // the product settings file
  std::string HW;
  int32_t LogLevel = 0;
  std::string BackendPort;
  std::string ConfigsHome;
  // The child of another user's (asked for kSettingsWork, SettingsWork) whose
  // rights filename is read with; the process's own when null.
  lib::UserChild* reader = nullptr;

  // Sets BackendPort and ConfigsHome to their defaults; leaves the rest.
  void SetDefaults();
  // Reads the system settings file, dropping its failure, then the product
  // settings file, whose failure is the result.
  lib::Status ReadFromFiles();
};

// The record made by the latest NewConfig; the installation steps read it at
// start-up.
extern std::shared_ptr<config> GlobalConfig;

// Makes a record for the two files (the product file read by reader when
// given), makes it GlobalConfig at once (before reading, so a
// failed read still leaves it there), sets the defaults and runs
// ReadFromFiles. *out (when out is not null) gets the record in every case;
// the result is the error of ReadFromFiles.
lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out, lib::UserChild* reader = nullptr);

// The work that reads the product settings file args[0] in another user's
// child (lib::UserChild) and answers with its error, then LogLevel,
// BackendPort and ConfigsHome as it would take them.
void SettingsWork(const std::vector<std::string>& args, std::string* answer);

}  // namespace config

#endif  // PKG_CONFIG_CONFIG_H_
