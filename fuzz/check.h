// SPDX-License-Identifier: GPL-3.0-or-later
// The one assertion of the fuzz targets. A broken property is a finding: the
// check prints where and what, then aborts, which libFuzzer records as a
// crash with the input that caused it and the replay tests report as a
// failed test. It stays active in every build type, NDEBUG or not.
#ifndef FUZZ_CHECK_H_
#define FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, what)                                                                \
  do {                                                                                        \
    if (!(cond)) {                                                                            \
      std::fprintf(stderr, "%s:%d: check failed: %s: %s\n", __FILE__, __LINE__, #cond, what); \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

#endif  // FUZZ_CHECK_H_
