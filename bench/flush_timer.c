// SPDX-License-Identifier: GPL-3.0-or-later
// flush_timer.so: how long the installer spends flushing, without a tracer.
// Preloaded (LD_PRELOAD) into a run of the installer, it wraps fsync,
// fdatasync and sync_file_range; in the process named karvelon-install it
// times each call on a descriptor whose path begins with
// $BENCH_FLUSH_PREFIX, and at exit appends one line to the file
// $BENCH_FLUSH_TIMES: the number of those calls and the nanoseconds spent
// in them. Every other process that inherits the preload (the scripts,
// git) only passes its calls on. A tracer (strace -T) would stop the
// process at every call and add its own delays to hundreds of them; this
// costs a clock reading on each side of the call.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

extern char* program_invocation_short_name;

static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_sync_file_range)(int, off64_t, off64_t, unsigned int);
static const char* prefix;
static long long calls, spent_ns;

__attribute__((constructor)) static void Start(void) {
  real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  real_fdatasync = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  real_sync_file_range =
      (int (*)(int, off64_t, off64_t, unsigned int))dlsym(RTLD_NEXT, "sync_file_range");
  if (strcmp(program_invocation_short_name, "karvelon-install") == 0) {
    prefix = getenv("BENCH_FLUSH_PREFIX");
  }
}

__attribute__((destructor)) static void Stop(void) {
  const char* out = getenv("BENCH_FLUSH_TIMES");
  if (!prefix || !out) return;
  FILE* f = fopen(out, "a");
  if (!f) return;
  fprintf(f, "%lld %lld\n", calls, spent_ns);
  fclose(f);
}

static long long Now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Whether fd's path begins with the prefix; errno is kept for the caller.
static int Counted(int fd) {
  if (!prefix) return 0;
  int saved = errno;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  errno = saved;
  if (n < 0) return 0;
  path[n] = '\0';
  return strncmp(path, prefix, strlen(prefix)) == 0;
}

#define TIMED(fd, call)            \
  do {                             \
    if (!Counted(fd)) return call; \
    long long start = Now();       \
    int rc = call;                 \
    int saved = errno;             \
    spent_ns += Now() - start;     \
    ++calls;                       \
    errno = saved;                 \
    return rc;                     \
  } while (0)

int fsync(int fd) { TIMED(fd, real_fsync(fd)); }
int fdatasync(int fd) { TIMED(fd, real_fdatasync(fd)); }
int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags) {
  TIMED(fd, real_sync_file_range(fd, offset, nbytes, flags));
}
