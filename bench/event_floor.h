// SPDX-License-Identifier: GPL-3.0-or-later
// The floor of every YAML load: libyaml's raw event parser run over a whole
// text, each event deleted as soon as it is produced, building nothing. No
// loader that parses the same bytes with libyaml can be faster, so the
// benchmarks report the project's load and save as multiples of this.
#ifndef BENCH_EVENT_FLOOR_H_
#define BENCH_EVENT_FLOOR_H_

#include <cstddef>
#include <string_view>

#include "internal/lib/status.h"

namespace bench {

// Parses text up to the end of its stream. On success *events holds the
// number of events, the stream's start and end included; on a parse error the
// Status reads "[LINE:COLUMN] PROBLEM" (both from 1) and *events holds the
// events parsed before it.
lib::Status ParseEvents(std::string_view text, size_t* events);

}  // namespace bench

#endif  // BENCH_EVENT_FLOOR_H_
