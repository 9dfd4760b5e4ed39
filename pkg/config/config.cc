// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/config/config.h"

#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/lib/file.h"
#include "internal/lib/lib.h"
#include "pkg/config/config_internal.h"
#include "pkg/config/global.h"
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

// What the record takes from the product settings file.
struct ProductValues {
  int32_t level = 0;
  std::string port;
  std::string home;
};

lib::Status ReadProductValues(const std::string& path, ProductValues* v) {
  ini::File file;
  if (lib::Status st = LoadSettings(path, &file); !st.ok()) return st;
  ini::Section& section = file.Default();
  // The keys are asked for in this order on purpose: asking adds a missing key
  // with an empty value, which later references to it then expand to.
  int64_t level = 0;
  ini::Int(file, section, section.Get("log_level"), &level).Ignore();
  v->level = static_cast<int32_t>(level);
  v->port = ini::String(file, section, section.Get("backend_port"));
  v->home = ini::String(file, section, section.Get("configs_home"));
  return lib::Status::OK();
}

// ReadProductValues in reader, a child that is its user for good: the file
// and the parse of its text are that user's. Its answer is checked as the
// user's own input: a value longer than a settings file may be is refused,
// and so is an error with a NUL byte, or a level that is not a 32-bit
// integer.
lib::Status ReadProductValuesAs(lib::UserChild* reader, const std::string& path, ProductValues* v) {
  std::vector<std::string> f;
  if (lib::Status st = reader->Ask(kSettingsWork, {path},
                                   {{64 << 10, true}, {11}, {kMaxSettingsSize}, {kMaxSettingsSize}},
                                   kPiTimeLimitMs, &f);
      !st.ok()) {
    return lib::Status::Error("read " + path + ": " + st.text());
  }
  if (!f[0].empty()) return lib::Status::Error(f[0]);
  int32_t level = 0;
  auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), level);
  if (ec != std::errc() || end != f[1].data() + f[1].size()) {
    return lib::Status::Error("read " + path + ": " + reader->Malformed().text());
  }
  v->level = level;
  v->port = std::move(f[2]);
  v->home = std::move(f[3]);
  return lib::Status::OK();
}

}  // namespace

void SettingsWork(const std::vector<std::string>& args, std::string* answer) {
  ProductValues mine;
  lib::Status st = ReadProductValues(args.at(0), &mine);
  lib::AppendField(answer, st.ok() ? "" : st.text());
  lib::AppendField(answer, std::to_string(mine.level));
  lib::AppendField(answer, mine.port);
  lib::AppendField(answer, mine.home);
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
  ProductValues v;
  lib::Status st =
      c.reader ? ReadProductValuesAs(c.reader, c.filename, &v) : ReadProductValues(c.filename, &v);
  if (!st.ok()) return st;
  c.LogLevel = v.level;
  if (!v.port.empty()) c.BackendPort = std::move(v.port);
  if (!v.home.empty()) c.ConfigsHome = std::move(v.home);
  return lib::Status::OK();
}

lib::Status NewConfig(const std::string& global_filename, const std::string& filename,
                      std::shared_ptr<config>* out, lib::UserChild* reader) {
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
