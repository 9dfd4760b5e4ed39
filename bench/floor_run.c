// SPDX-License-Identifier: GPL-3.0-or-later
// floor_run: the floor of a whole run of the installer on a device where
// everything is already in place. It starts exactly the children such a run
// starts, in the same way (posix_spawn of /bin/bash -c TEXT with the same
// environment, waiting for each before the next): the pre-script, the backup
// copy of the print server's settings, the post-script. The backup is started
// as pi's child starts it: with pi's user and group ids and no supplementary
// groups, in /, in a session of its own, with /dev/null as standard input and
// only the PATH, LANG and LC_ entries of the environment; the ids are taken
// back afterwards. It does nothing else, and it is C linked statically, so it
// pays for no dynamic loading, no C++ runtime and no YAML library: what the
// installer costs above it is its own.
//
// With --clone TEXT it is the floor of a first run that clones the hardware
// repository: after the pre-script it runs TEXT, the installer's clone
// script (scripts/bench takes it from a traced run of the installer), as the
// installer runs it: in a new directory root's alone on the file system of
// /home, with umask 022 and the environment the installer gives git. Then
// it moves the checkout to /home/pi/printer_hw and makes everything durable
// with one syncfs of that file system, the cheapest way there is, where the
// installer flushes the checkout entry by entry.
//
// Run it as root in the installer's working directory on the same device. The
// backup command must be the installer's own to the byte; scripts/bench
// traces both programs and refuses to compare them when their children, their
// environments, or the owners of the backups they leave, differ.
//
// Exit status 0 when every child exited with 0, else 1 with a line naming
// the child; 2 for a usage error.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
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
    {"cp -T -P --remove-destination -- \"/home/pi/.octoprint/config.yaml\" "
     "\"/home/pi/.octoprint/config.yaml.backup\"",
     1},
    {"./helper_post", 0},
};

// The clone's working directory and where the checkout goes.
static const char kStaging[] = "/home/.floor-clone";
static const char kCheckout[] = "/home/pi/printer_hw";

// What the installer puts into git's environment, after the inherited
// entries that do not begin with one of kDropped. HOME is root's home,
// which the installer looks up; a static program cannot without loading
// the name service's libraries, and the traced comparison of the two
// programs' environments shows when the sandbox's is another.
static const char* const kDropped[] = {"GIT_", "XDG_CONFIG_HOME=", "HOME="};
static const char* const kGitSettings[] = {
    "HOME=/root",
    "GIT_CONFIG_COUNT=6",
    "GIT_CONFIG_KEY_0=core.hooksPath",
    "GIT_CONFIG_VALUE_0=/dev/null",
    "GIT_CONFIG_KEY_1=http.followRedirects",
    "GIT_CONFIG_VALUE_1=false",
    "GIT_CONFIG_KEY_2=protocol.allow",
    "GIT_CONFIG_VALUE_2=never",
    "GIT_CONFIG_KEY_3=protocol.https.allow",
    "GIT_CONFIG_VALUE_3=always",
    "GIT_CONFIG_KEY_4=protocol.http.allow",
    "GIT_CONFIG_VALUE_4=never",
    "GIT_CONFIG_KEY_5=core.fsync",
    "GIT_CONFIG_VALUE_5=none",
    "GIT_HTTP_LOW_SPEED_LIMIT=1000",
    "GIT_HTTP_LOW_SPEED_TIME=60",
};

// How a child is started: its environment, its working directory (NULL:
// floor_run's own) and whether it gets a session of its own and /dev/null as
// standard input, as the installer starts what pi's child runs.
struct Start {
  char* const* env;
  const char* dir;
  int detached;
};

static int RunBashWith(const char* text, const struct Start* how) {
  char* const argv[] = {"/bin/bash", "-c", (char*)text, NULL};
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return 0;
  if (posix_spawnattr_init(&attr) != 0) return 0;
  if (how->dir && posix_spawn_file_actions_addchdir_np(&actions, how->dir) != 0) return 0;
  if (how->detached &&
      (posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
       posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID) != 0)) {
    return 0;
  }
  pid_t pid;
  int err = posix_spawn(&pid, "/bin/bash", &actions, &attr, argv, how->env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return 0;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static int RunBash(const char* text) {
  const struct Start how = {environ, NULL, 0};
  return RunBashWith(text, &how);
}

static int StartsWithAny(const char* entry, const char* const* prefixes, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (strncmp(entry, prefixes[i], strlen(prefixes[i])) == 0) return 1;
  }
  return 0;
}

// The backup as pi's child starts it: in /, in a session of its own, with
// only the inherited PATH, LANG and LC_ entries.
static int RunBackup(const char* text) {
  static const char* const kKept[] = {"PATH=", "LANG=", "LC_"};
  enum { kMaxEnv = 256 };
  static char* env[kMaxEnv];
  size_t n = 0;
  for (char** e = environ; *e && n + 1 < kMaxEnv; ++e) {
    if (StartsWithAny(*e, kKept, sizeof kKept / sizeof kKept[0])) env[n++] = *e;
  }
  env[n] = NULL;
  const struct Start how = {env, "/", 1};
  return RunBashWith(text, &how);
}

// Runs text with pi's ids, keeping root as the saved user id to come back.
static int RunBashAsPi(const char* text) {
  gid_t groups[64];
  int n = getgroups(64, groups);
  if (n < 0 || setgroups(0, NULL) != 0 || setresgid(kPi, kPi, kPi) != 0 ||
      setresuid(kPi, kPi, (uid_t)-1) != 0) {
    return 0;
  }
  int ok = RunBackup(text);
  if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0 || setgroups((size_t)n, groups) != 0) {
    return 0;
  }
  return ok;
}

// Clones as the installer does, then moves the checkout into place and
// flushes the file system once.
static int Clone(const char* text) {
  enum { kMaxEnv = 256 };
  static char* env[kMaxEnv];
  size_t n = 0;
  for (char** e = environ; *e && n + 1 < kMaxEnv; ++e) {
    if (!StartsWithAny(*e, kDropped, sizeof kDropped / sizeof kDropped[0])) env[n++] = *e;
  }
  if (n + sizeof kGitSettings / sizeof kGitSettings[0] >= kMaxEnv) return 0;
  for (size_t i = 0; i < sizeof kGitSettings / sizeof kGitSettings[0]; ++i) {
    env[n++] = (char*)kGitSettings[i];
  }
  env[n] = NULL;
  if (mkdir(kStaging, 0700) != 0) return 0;
  const struct Start how = {env, kStaging, 0};
  mode_t mask = umask(022);
  int ok = RunBashWith(text, &how);
  umask(mask);
  if (!ok || rename("/home/.floor-clone/printer_hw", kCheckout) != 0 || rmdir(kStaging) != 0) {
    return 0;
  }
  int fd = open("/home", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  ok = syncfs(fd) == 0;
  close(fd);
  return ok;
}

int main(int argc, char** argv) {
  const char* clone = NULL;
  if (argc == 3 && strcmp(argv[1], "--clone") == 0) {
    clone = argv[2];
  } else if (argc != 1) {
    fprintf(stderr, "usage: floor_run [--clone TEXT]\n");
    return 2;
  }
  for (size_t i = 0; i < sizeof kChildren / sizeof kChildren[0]; ++i) {
    const struct Child* c = &kChildren[i];
    if (!(c->as_pi ? RunBashAsPi(c->text) : RunBash(c->text))) {
      fprintf(stderr, "floor_run: failed: /bin/bash -c %s\n", c->text);
      return 1;
    }
    if (i == 0 && clone && !Clone(clone)) {
      fprintf(stderr, "floor_run: the clone failed: /bin/bash -c %s\n", clone);
      return 1;
    }
  }
  return 0;
}
