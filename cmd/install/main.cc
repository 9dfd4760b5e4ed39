// SPDX-License-Identifier: GPL-3.0-or-later
// karvelon-install: sets up the printer controller once. It runs as root,
// takes no arguments and expects helper_pre and helper_post in the working
// directory. One run at a time: a second one waits for the first. The run
// reads the settings, requires a hardware name, runs helper_pre, brings the
// paths of /home/pi into their state, points OctoPrint at /tmp/printer and
// runs helper_post. A failure of the path table or of the port step is one
// log line, and so is a child of pi's that fails while it reads pi's
// settings; the scripts' failures are not logged: a failing helper_pre ends
// the run without a line of the installer's, and helper_post's status is
// ignored. The exit status is 1 after a fatal line (and when memory runs
// out), 0 otherwise.
#include <new>

#include "internal/lib/lock.h"
#include "internal/lib/log.h"
#include "internal/lib/run.h"
#include "internal/lib/sys.h"
#include "internal/pichild/pichild.h"
#include "pkg/config/config.h"
#include "pkg/config/global.h"
#include "pkg/installer/edit.h"
#include "pkg/installer/global.h"
#include "pkg/installer/installer.h"

namespace {

constexpr char kSystemSettings[] = "/etc/config";
// Root's, outside pi's reach; runs of the installer take turns on it.
constexpr char kLockFile[] = "/run/karvelon-install.lock";

void Run() {
  if (installer::GlobalHW.empty()) {
    lib::Fatal(lib::Format("Global error: variable 'hw' is not set in: %v\n", {kSystemSettings}));
  }
  lib::Log(lib::Format("Global hardware ('hw' from %v): '%v'\n",
                       {kSystemSettings, installer::GlobalHW}));
  if (!lib::Bash("./helper_pre").ok()) return;
  if (!installer::Install().ok()) return;
  installer::FixOctoprintPortPath();
  // pi's child has done its last work: it ends while the post-script runs.
  pichild::GlobalPi.End();
  lib::Bash("./helper_post").Ignore();
}

}  // namespace

int main() {
  try {
    lib::UniqueFd lock;
    if (lib::Status st = lib::LockFile(
            kLockFile, &lock, [] { lib::Log("Waiting for another karvelon-install to finish\n"); });
        !st.ok()) {
      // Only root can open it: whoever started the installer without root's
      // rights learns what to do on the same line.
      const char* hint = lib::EffectiveUid() == 0 ? "" : "; karvelon-install must run as root";
      lib::Fatal(lib::Format("Can't take the installer lock: %v%v\n", {st.text(), hint}));
    }
    // pi's one child of the run, forked while the installer holds little yet
    // (a fork copies what it holds), before the settings are read.
    pichild::Start(&pichild::GlobalPi, {.product_settings = config::ProductSettingsWork,
                                        .template_file = installer::TemplateWork,
                                        .octoprint = installer::OctoprintWork});
    // A child of pi's that failed at the first request fails every later
    // one: the run ends here, with the request that failed named, before
    // helper_pre stops anything.
    if (lib::Status st = config::Init(); !st.ok()) {
      lib::Fatal(lib::Format("Can't read product settings: %v: %v\n",
                             {config::kProductSettingsFile, st.text()}));
    }
    installer::Init();
    Run();
  } catch (const std::bad_alloc&) {
    lib::Fatal("Out of memory\n");
  }
  return 0;
}
