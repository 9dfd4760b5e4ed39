// SPDX-License-Identifier: GPL-3.0-or-later
// floor_run: the floor of a whole run of the installer on a device where
// everything is already in place. It starts exactly the children such a run
// starts, in the same way (posix_spawn of /bin/bash -c TEXT with the same
// environment, waiting for each before the next): the pre-script, the backup
// copy of the print server's settings, the post-script. It does nothing else,
// and it is C linked statically, so it pays for no dynamic loading, no C++
// runtime and no YAML library: what the installer costs above it is its own.
//
// Run it in the installer's working directory on the same device. The backup
// command must be the installer's own to the byte; scripts/bench traces both
// programs and refuses to compare them when their children differ.
//
// Exit status 0 when every child exited with 0, else 1 with a line naming
// the child.
#include <errno.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>

extern char** environ;

static const char* const kChildren[] = {
    "./helper_pre",
    "cp -T -P --remove-destination -- '/home/pi/.octoprint/config.yaml' "
    "'/home/pi/.octoprint/config.yaml.backup'",
    "./helper_post",
};

static int RunBash(const char* text) {
  char* const argv[] = {"/bin/bash", "-c", (char*)text, NULL};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/bash", NULL, NULL, argv, environ) != 0) return 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(void) {
  for (size_t i = 0; i < sizeof kChildren / sizeof kChildren[0]; ++i) {
    if (!RunBash(kChildren[i])) {
      fprintf(stderr, "floor_run: failed: /bin/bash -c %s\n", kChildren[i]);
      return 1;
    }
  }
  return 0;
}
