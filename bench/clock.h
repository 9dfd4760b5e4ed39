// SPDX-License-Identifier: GPL-3.0-or-later
// The one clock of the benchmarks: a monotonic reading in nanoseconds, which
// the timers subtract to get a span. It never goes back when the wall clock
// is set, and it is the same clock in every benchmark program, so their
// figures can stand side by side.
#ifndef BENCH_CLOCK_H_
#define BENCH_CLOCK_H_

#include <time.h>

namespace bench {

inline long long NowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

}  // namespace bench

#endif  // BENCH_CLOCK_H_
