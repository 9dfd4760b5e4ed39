#include "pkg/config/config.h"

#include "pkg/config/ini.h"

namespace config {

std::shared_ptr<config> GlobalConfig;

void config::SetDefaults() {
  BackendPort = kDefaultBackendPort;
  ConfigsHome = kDefaultConfigsHome;
}

lib::Status config::ReadFromFiles() {
  readFromGlobalFile().Ignore();
  return readFromSecondaryFile();
}

lib::Status config::readFromGlobalFile() {
  ini::File file;
  if (lib::Status st = ini::Load(global_filename, &file); !st.ok()) return st;
  ini::Section& section = file.Default();
  HW = ini::String(file, section, section.Get("hw"));
  return lib::Status::OK();
}

lib::Status config::readFromSecondaryFile() {
  ini::File file;
  if (lib::Status st = ini::Load(filename, &file); !st.ok()) return st;
  ini::Section& section = file.Default();
  // The keys are asked for in this order on purpose: asking adds a missing key
  // with an empty value, which later references to it then expand to.
  int64_t level = 0;
  ini::Int(file, section, section.Get("log_level"), &level).Ignore();
  LogLevel = static_cast<int32_t>(level);
  if (std::string port = ini::String(file, section, section.Get("backend_port")); !port.empty()) {
    BackendPort = std::move(port);
  }
  if (std::string home = ini::String(file, section, section.Get("configs_home")); !home.empty()) {
    ConfigsHome = std::move(home);
  }
  return lib::Status::OK();
}

lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out) {
  auto c = std::make_shared<config>();
  c->global_filename = global_filename;
  c->filename = filename;
  GlobalConfig = c;
  c->SetDefaults();
  lib::Status st = c->ReadFromFiles();
  if (out != nullptr) *out = std::move(c);
  return st;
}

}  // namespace config
