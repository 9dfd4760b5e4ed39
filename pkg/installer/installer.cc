// SPDX-License-Identifier: GPL-3.0-or-later
#include "pkg/installer/installer.h"

#include <errno.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/lib/file.h"
#include "internal/lib/log.h"
#include "internal/lib/sys.h"
#include "internal/pichild/pichild.h"
#include "pkg/installer/git.h"
#include "pkg/installer/global.h"
#include "pkg/installer/installer_internal.h"
#include "pkg/installer/mkdir.h"

namespace installer {

namespace {

constexpr char kHome[] = "/home/pi";
constexpr char kPrinterCfg[] = "/home/pi/printer.cfg";
constexpr char kPrinterDir[] = "/home/pi/printer";
constexpr char kPrinterData[] = "/home/pi/printer_data";

constexpr const char* kPaths[] = {kHome, kPrinterCfg, kPrinterDir, kHWDir, kPrinterData};

constexpr uid_t kPi = pichild::kPiUid;
constexpr gid_t kPiGroup = pichild::kPiGid;
constexpr uid_t kRoot = 0;

// Creates the entry path of home (mode less the umask; home itself already
// exists), then sets the owner, group and exactly mode on it. Another kind
// of entry there fails ("mkdir PATH: not a directory"), a link there too
// ("chown PATH: too many levels of symbolic links").
lib::Status УстановитьДиру(int home, const std::string& path, uid_t owner, gid_t group,
                           mode_t mode);

// Reads GlobalConfigsHome + path in pi's child and puts it at the entry
// path of home with the owner, group and exactly mode (see lib::InstallFile:
// an unchanged file is not rewritten).
lib::Status УстановитьФайл(int home, const std::string& path, uid_t owner, gid_t group,
                           mode_t mode);

// The name of path inside /home/pi: "printer.cfg" for /home/pi/printer.cfg.
std::string EntryName(const std::string& path) {
  return path.substr(sizeof kHome);  // the home, and the slash after it
}

lib::Status установитьПути() {
  // /home/pi stands in root's /home, where nobody else can plant a link, so
  // it alone is reached by name (following a link, as any path of root's).
  lib::UniqueFd home;
  if (lib::Status st = lib::MkdirAll(kHome, 0755, &home); !st.ok()) return st;
  for (const char* path : kPaths) {
    if (lib::Status st = УстановитьПуть(home.get(), path); !st.ok()) return st;
  }
  return lib::Status::OK();
}

}  // namespace

lib::Status Install() {
  lib::Status st = установитьПути();
  if (!st.ok()) lib::Log(lib::Format("Install: err: %v\n", {st.text()}));
  return st;
}

lib::Status УстановитьПуть(int home, const std::string& path) {
  if (path == kHome) return УстановитьДиру(home, path, kPi, kPiGroup, 0755);
  if (path == kPrinterCfg) return УстановитьФайл(home, path, kRoot, kRoot, 0644);
  if (path == kPrinterDir) return УстановитьДиру(home, path, kPi, kPiGroup, 0755);
  if (path == kHWDir)
    return УстановитьЖелезнуюДиру(home, path, kRoot, kRoot, 0755, GlobalHW, hwCloneScript);
  if (path == kPrinterData) return УстановитьДиру(home, path, kPi, kPiGroup, 0755);
  return lib::Status::Error("unknown file: " + path);
}

namespace {

lib::Status УстановитьДиру(int home, const std::string& path, uid_t owner, gid_t group,
                           mode_t mode) {
  if (path == kHome) return lib::ChangeOwnerAndMode(home, path, owner, group, mode);
  const std::string name = EntryName(path);
  if (lib::Status st = MakeDirEntry(home, name, path, mode); !st.ok()) return st;
  return lib::SetOwnerAndMode(home, name.c_str(), path, owner, group, mode,
                              lib::EntryFlags::kDirectory);
}

lib::Status УстановитьФайл(int home, const std::string& path, uid_t owner, gid_t group,
                           mode_t mode) {
  std::string source = GlobalConfigsHome + path;
  // Refused here, as in any read of root's, before the child: the child's
  // own refusal of a NUL byte has the same text, but that text holds the
  // byte, which makes its answer malformed (and ends the child); and a path
  // too long to open (the configs home can be as long as its settings file)
  // would make a request larger than the socket takes at once.
  if (lib::Status st = lib::CheckPath("open", source); !st.ok()) return st;
  // The copy ends up readable by everyone, so its source must be one that
  // pi could read himself: pi's child reads it.
  pichild::Template t;
  if (lib::Status st = pichild::ReadTemplate(&pichild::GlobalPi, source, &t); !st.ok()) {
    return lib::Status::Error("read " + source + ": " + st.text());
  }
  if (!t.error.empty()) return lib::Status::Error(t.error);
  const std::string& content = t.content;
  return lib::InstallFile(home, EntryName(path), path, content, owner, group, mode);
}

}  // namespace

pichild::Template TemplateWork(const std::string& path) {
  pichild::Template t;
  if (lib::Status st = lib::ReadFile(path, &t.content); !st.ok()) t.error = st.text();
  return t;
}

}  // namespace installer
