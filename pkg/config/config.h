// The installer's settings record and its one process-wide instance.
//
// NewConfig fills a record from two INI settings files: the system settings
// file (key "hw") and then the product settings file (keys "log_level",
// "backend_port", "configs_home"), all from their default section. The
// reading is forgiving: a file that is missing, unreadable or ill-formed
// contributes nothing and the record keeps its start values; the files are
// never written. The record is filled once, on the one thread, before
// anything reads it.
#ifndef PKG_CONFIG_CONFIG_H_
#define PKG_CONFIG_CONFIG_H_

#include <cstdint>
#include <memory>
#include <string>

#include "internal/lib/status.h"

namespace config {

inline constexpr char kDefaultBackendPort[] = "/home/pi/.klippy/pty";
inline constexpr char kDefaultConfigsHome[] = "/home/pi/.setup/cfg";

struct config {
  std::string global_filename;  // the system settings file
  std::string filename;         // the product settings file
  std::string HW;
  int32_t LogLevel = 0;
  std::string BackendPort;
  std::string ConfigsHome;

  // Sets BackendPort and ConfigsHome to their defaults; leaves the rest.
  void SetDefaults();
  // readFromGlobalFile, whose failure is dropped, then readFromSecondaryFile,
  // whose failure is the result.
  lib::Status ReadFromFiles();
  // Takes HW from key "hw" (also when empty). On failure to load the file
  // the record is unchanged.
  lib::Status readFromGlobalFile();
  // Takes LogLevel from key "log_level" (0 when absent or not an integer;
  // the low 32 bits of a 64-bit reading), then BackendPort and ConfigsHome
  // from "backend_port" and "configs_home" when not empty. On failure to load
  // the file the record is unchanged.
  lib::Status readFromSecondaryFile();
};

// The record made by the latest NewConfig; the installation steps read it at
// start-up.
extern std::shared_ptr<config> GlobalConfig;

// Makes a record for the two files, makes it GlobalConfig at once (so that
// GlobalConfig refers to it whatever the reading gives), sets the defaults
// and runs ReadFromFiles. *out (when out is not null) gets the record in every
// case; the result is the error of ReadFromFiles.
lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out);

}  // namespace config

#endif  // PKG_CONFIG_CONFIG_H_
