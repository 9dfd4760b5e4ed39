// SPDX-License-Identifier: GPL-3.0-or-later
// The installer's settings: one record, filled at start-up from the system
// settings file (key "hw") and the product settings file ("log_level",
// "backend_port", "configs_home"), and one process-wide reference to it.
//
// Reading is forgiving: a file that is missing, unreadable, larger than
// kMaxSettingsSize or ill-formed adds nothing, and the record keeps its start
// values; the error is returned but shown nowhere. The files are never
// written. The product settings file is read and parsed by the reader the
// caller gives: in the installer pi's child (pichild::ReadProductSettings),
// because pi writes it, so that a link there cannot make root read a file
// that pi may not read, and a flaw in the parse gives pi nothing more than
// his own rights; the child's answer is checked before the record takes
// it.
#ifndef PKG_CONFIG_CONFIG_H_
#define PKG_CONFIG_CONFIG_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/lib/status.h"
#include "internal/pichild/pichild.h"

namespace config {

inline constexpr char kDefaultBackendPort[] = "/home/pi/.klippy/pty";
inline constexpr char kDefaultConfigsHome[] = "/home/pi/.setup/cfg";
// A settings file longer than this is refused unread.
inline constexpr uint64_t kMaxSettingsSize = uint64_t{1} << 20;

// Reads and parses the product settings file at path into *out, with
// whose rights it chooses: the installer's asks pi's child
// (pichild::ReadProductSettings); ProductSettingsWork does it in the
// calling process. The result is the failure of the reading itself, the
// file's own is out->error.
using ProductReader =
    std::function<lib::Status(const std::string& path, pichild::ProductSettings* out)>;

struct config {
  std::string global_filename;  // the system settings file
  std::string filename;         // the product settings file
  std::string HW;
  int32_t LogLevel = 0;
  std::string BackendPort;
  std::string ConfigsHome;
  // What reads and parses filename (ProductReader).
  ProductReader reader;

  // Sets BackendPort and ConfigsHome to their defaults; leaves the rest.
  void SetDefaults();
  // Reads the system settings file, dropping its failure, then the product
  // settings file, whose failure is the result.
  lib::Status ReadFromFiles();
};

// The record made by the latest NewConfig; the installation steps read it at
// start-up.
extern std::shared_ptr<config> GlobalConfig;

// Makes a record for the two files (the product file read by reader), makes
// it GlobalConfig at once (before reading, so a failed read still leaves it
// there), sets the defaults and runs ReadFromFiles. *out (when out is not
// null) gets the record in every case; the result is the error of
// ReadFromFiles.
lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out, ProductReader reader);

// The work of pi's child for pichild::Request::kProductSettings: reads and
// parses the product settings file at path, and answers with its error and
// LogLevel, BackendPort and ConfigsHome as the record would take them.
pichild::ProductSettings ProductSettingsWork(const std::string& path);

}  // namespace config

#endif  // PKG_CONFIG_CONFIG_H_
