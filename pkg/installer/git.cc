#include "pkg/installer/git.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "git_host.h"
#include "internal/lib/lib.h"
#include "internal/lib/sys.h"
#include "pkg/installer/global.h"
#include "pkg/installer/installer.h"

namespace installer {

const char hwGitRepoBase[] = "https://" INSTALLER_GIT_HOST ":9999/vesk/klipper_printer_hw_";

namespace {

// Six lines read by the shell as one command line; the placeholders are the
// hardware directory, the repository address, and the hardware directory
// twice more.
constexpr char kCloneTemplate[] =
    "set -xe; \\\n"
    "\t[ -e \"%v\" ] || { \\\n"
    "\t\tgit clone \"%v\" \"%v\" \\\n"
    "\t\t&& (cd \"%v\" && git config pull.rebase false) \\\n"
    "\t} \\\n"
    "\t";

// Escapes what keeps its meaning inside double quotes.
std::string QuoteEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string getHWGitRepo() { return hwGitRepoBase + GlobalHW; }

std::string CloneScript(std::string_view hw_dir, std::string_view repo) {
  const std::string dir = QuoteEscape(hw_dir);
  const std::string url = QuoteEscape(repo);
  const std::string_view fills[] = {dir, url, dir, dir};
  std::string out;
  size_t next = 0;
  std::string_view tmpl = kCloneTemplate;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 'v') {
      out.append(fills[next++]);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

lib::Status УстановитьЖелезнуюДиру(const std::string& path, uid_t owner, gid_t group, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (GlobalHW.empty()) return lib::Status::Error("Hardware is not set ('hw' in /etc/config)");
    if (lib::Status s = lib::BashV(hwCloneScript); !s.ok()) return s;
  }
  if (lib::Status s = lib::MkdirAll(path, mode); !s.ok()) return s;

  // The directory is opened once, without following a link, and .git is
  // reached from that descriptor, so neither change can be redirected.
  lib::UniqueFd dir;
  if (lib::Status s = OpenEntry(AT_FDCWD, path.c_str(), path, false, true, &dir); !s.ok()) return s;
  if (lib::Status s = ChangeOwnerAndMode(dir.get(), path, owner, group, mode); !s.ok()) return s;
  return SetOwnerAndMode(dir.get(), ".git", path + "/.git", owner, group, mode, false, false);
}

}  // namespace installer
