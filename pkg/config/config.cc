// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/config.h"

#include <utility>

#include "internal/lib/lib.h"
#include "internal/lib/sys.h"
#include "pkg/config/config_internal.h"
#include "pkg/config/ini.h"

namespace config {

std::shared_ptr<config> GlobalConfig;

namespace {

// Reads the settings file at path, with reader's rights when set, and parses
// it. The size limit holds before anything is read.
lib::Status LoadSettings(const std::string& path, const std::optional<Reader>& reader,
                         ini::File* out) {
  std::string text;
  {
    lib::ActingUser as;
    if (reader) {
      if (int err = as.Become(reader->uid, reader->gid)) return lib::SysError("open", path, err);
    }
    if (lib::Status st = lib::ReadFile(path, &text, lib::Links::kFollow, kMaxSettingsSize);
        !st.ok()) {
      return st;
    }
  }
  return ini::Parse(text, out);
}

}  // namespace

void config::SetDefaults() {
  BackendPort = kDefaultBackendPort;
  ConfigsHome = kDefaultConfigsHome;
}

lib::Status config::ReadFromFiles() {
  readFromGlobalFile(*this).Ignore();
  return readFromSecondaryFile(*this);
}

lib::Status readFromGlobalFile(config& c) {
  ini::File file;
  if (lib::Status st = LoadSettings(c.global_filename, std::nullopt, &file); !st.ok()) return st;
  ini::Section& section = file.Default();
  c.HW = ini::String(file, section, section.Get("hw"));
  return lib::Status::OK();
}

lib::Status readFromSecondaryFile(config& c) {
  ini::File file;
  if (lib::Status st = LoadSettings(c.filename, c.reader, &file); !st.ok()) return st;
  ini::Section& section = file.Default();
  // The keys are asked for in this order on purpose: asking adds a missing key
  // with an empty value, which later references to it then expand to.
  int64_t level = 0;
  ini::Int(file, section, section.Get("log_level"), &level).Ignore();
  c.LogLevel = static_cast<int32_t>(level);
  if (std::string port = ini::String(file, section, section.Get("backend_port")); !port.empty()) {
    c.BackendPort = std::move(port);
  }
  if (std::string home = ini::String(file, section, section.Get("configs_home")); !home.empty()) {
    c.ConfigsHome = std::move(home);
  }
  return lib::Status::OK();
}

lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out, std::optional<Reader> reader) {
  auto c = std::make_shared<config>();
  c->global_filename = global_filename;
  c->filename = filename;
  c->reader = reader;
  GlobalConfig = c;
  c->SetDefaults();
  lib::Status st = c->ReadFromFiles();
  if (out != nullptr) *out = std::move(c);
  return st;
}

}  // namespace config
