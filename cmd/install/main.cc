// karvelon-install: the one-shot installer of the printer controller. Run as
// root, without arguments, from the directory that holds the product's
// helper_pre and helper_post. It reads the settings, checks that a hardware
// name is configured, runs the pre-script, prepares the paths under /home/pi,
// points OctoPrint's serial port at /tmp/printer, and runs the post-script;
// see the README for the whole run.
#include "internal/lib/lib.h"
#include "internal/lib/log.h"
#include "pkg/config/global.h"
#include "pkg/installer/edit.h"
#include "pkg/installer/global.h"
#include "pkg/installer/installer.h"

namespace {

constexpr char kSystemSettings[] = "/etc/config";

void Run() {
  if (installer::GlobalHW.empty()) {
    lib::Fatal(lib::Format("Global error: variable 'hw' is not set in: %v\n", {kSystemSettings}));
  }
  lib::Log(lib::Format("Global hardware ('hw' from %v): '%v'\n",
                       {kSystemSettings, installer::GlobalHW}));
  if (!lib::Bash("./helper_pre").ok()) return;
  if (!installer::Install().ok()) return;
  installer::FixOctoprintPortPath();
  lib::Bash("./helper_post").Ignore();
}

}  // namespace

int main() {
  config::Init();
  installer::Init();
  Run();
  return 0;
}
