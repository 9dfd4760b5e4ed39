// SPDX-License-Identifier: GPL-3.0-or-later
// floor_run: the floor of a whole run of the installer on a device where
// everything is already in place. It starts exactly the children such a run
// starts, in the same way (posix_spawn of /bin/bash -c TEXT with the same
// environment, waiting for each before the next): the pre-script, the backup
// copy of the print server's settings, the post-script. The backup is started
// with pi's user and group ids and no supplementary groups, as the installer
// starts it, and the ids are taken back afterwards. It does nothing else, and
// it is C linked statically, so it pays for no dynamic loading, no C++
// runtime and no YAML library: what the installer costs above it is its own.
//
// Run it as root in the installer's working directory on the same device. The
// backup command must be the installer's own to the byte; scripts/bench
// traces both programs and refuses to compare them when their children, or
// the owners of the backups they leave, differ.
//
// Exit status 0 when every child exited with 0, else 1 with a line naming
// the child.
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

enum { kPi = 1000 };

struct Child {
  const char* text;
  int as_pi;
};

static const struct Child kChildren[] = {
    {"./helper_pre", 0},
    {"cp -T -P --remove-destination -- '/home/pi/.octoprint/config.yaml' "
     "'/home/pi/.octoprint/config.yaml.backup'",
     1},
    {"./helper_post", 0},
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

// Runs text with pi's ids, keeping root as the saved user id to come back.
static int RunBashAsPi(const char* text) {
  gid_t groups[64];
  int n = getgroups(64, groups);
  if (n < 0 || setgroups(0, NULL) != 0 || setresgid(kPi, kPi, kPi) != 0 ||
      setresuid(kPi, kPi, (uid_t)-1) != 0) {
    return 0;
  }
  int ok = RunBash(text);
  if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0 || setgroups((size_t)n, groups) != 0) {
    return 0;
  }
  return ok;
}

int main(void) {
  for (size_t i = 0; i < sizeof kChildren / sizeof kChildren[0]; ++i) {
    const struct Child* c = &kChildren[i];
    if (!(c->as_pi ? RunBashAsPi(c->text) : RunBash(c->text))) {
      fprintf(stderr, "floor_run: failed: /bin/bash -c %s\n", c->text);
      return 1;
    }
  }
  return 0;
}
