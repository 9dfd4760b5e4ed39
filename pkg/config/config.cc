// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/config.h"

#include <utility>
#include <vector>

#include "internal/lib/file.h"
#include "internal/pichild/pichild_internal.h"
#include "pkg/config/config_internal.h"
#include "pkg/config/ini.h"

namespace config {

std::shared_ptr<config> GlobalConfig;

namespace {

// Reads the settings file at path and parses it. The size limit holds before
// anything is read.
lib::Status LoadSettings(const std::string& path, ini::File* out) {
  std::string text;
  if (lib::Status st = lib::ReadFile(path, &text, lib::EntryFlags::kFollowLinks, kMaxSettingsSize);
      !st.ok()) {
    return st;
  }
  return ini::Parse(text, out);
}

}  // namespace

// A value longer than a settings file may be is refused in pi's answer.
static_assert(pichild::kMaxSettingsValue == kMaxSettingsSize);

pichild::ProductSettings ProductSettingsWork(const std::string& path) {
  pichild::ProductSettings v;
  ini::File file;
  if (lib::Status st = LoadSettings(path, &file); !st.ok()) {
    v.error = st.text();
    return v;
  }
  ini::Section& section = file.Default();
  // The keys are asked for in this order on purpose: asking adds a missing key
  // with an empty value, which later references to it then expand to.
  int64_t level = 0;
  ini::Int(file, section, section.Get("log_level"), &level).Ignore();
  v.log_level = static_cast<int32_t>(level);
  v.backend_port = ini::String(file, section, section.Get("backend_port"));
  v.configs_home = ini::String(file, section, section.Get("configs_home"));
  return v;
}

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
  if (lib::Status st = LoadSettings(c.global_filename, &file); !st.ok()) return st;
  ini::Section& section = file.Default();
  c.HW = ini::String(file, section, section.Get("hw"));
  return lib::Status::OK();
}

lib::Status readFromSecondaryFile(config& c) {
  pichild::ProductSettings v;
  if (lib::Status st = c.reader(c.filename, &v); !st.ok()) {
    return lib::Status::Error("read " + c.filename + ": " + st.text());
  }
  if (!v.error.empty()) return lib::Status::Error(v.error);
  c.LogLevel = v.log_level;
  if (!v.backend_port.empty()) c.BackendPort = std::move(v.backend_port);
  if (!v.configs_home.empty()) c.ConfigsHome = std::move(v.configs_home);
  return lib::Status::OK();
}

lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out, ProductReader reader) {
  auto c = std::make_shared<config>();
  c->global_filename = global_filename;
  c->filename = filename;
  c->reader = std::move(reader);
  GlobalConfig = c;
  c->SetDefaults();
  lib::Status st = c->ReadFromFiles();
  if (out != nullptr) *out = std::move(c);
  return st;
}

}  // namespace config
