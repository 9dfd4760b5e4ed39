// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/noise.h"

#include <cstdint>

namespace testutil {

// Draws one digit a step from a generator with a fixed start value, so equal sizes always give
// equal text.
std::string Noise(size_t size) {
  std::string out;
  uint64_t x = 12345;
  while (out.size() < size) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    out.push_back("0123456789abcdef"[(x >> 33) & 15]);
    if (out.size() % 64 == 63) out.push_back('\n');
  }
  return out;
}

}  // namespace testutil
