// floor_run: the floor of a re-run of the installer. It starts, one after the
// other and waiting for each, exactly the children that a re-run on a device
// where everything is present must start (the pre-script, the backup copy of
// the print server's settings, the post-script), each as /bin/bash -c TEXT
// with posix_spawn as the shell runner does, and does nothing else. Run it in
// the installer's working directory on the same device.
//
// Exit status 0 when every child exited with 0, else 1 with a line naming
// the child.
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "pkg/config/yaml/config.h"

extern char** environ;

namespace {

bool RunBash(const char* text) {
  const char* argv[] = {"/bin/bash", "-c", text, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/bash", nullptr, nullptr, const_cast<char* const*>(argv), environ) !=
      0) {
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
  // The run sequence's two scripts and, between them, the document handle's
  // own backup command for the settings file, so the copy cannot drift from
  // the one the installer runs.
  const std::string children[] = {
      "./helper_pre",
      yaml::BackupCommand("/home/pi/.octoprint/config.yaml"),
      "./helper_post",
  };
  for (const std::string& text : children) {
    if (!RunBash(text.c_str())) {
      std::fprintf(stderr, "floor_run: failed: /bin/bash -c %s\n", text.c_str());
      return 1;
    }
  }
  return 0;
}
