// SPDX-License-Identifier: GPL-3.0-or-later
// Noise gives size bytes of hexadecimal digits in lines of 64 that
// compress badly, always the same for the same size: a repository file made
// of it makes the git service's pack far longer than its other answers, so a
// test can cut or stall the service while the pack is being sent.
#ifndef INTERNAL_TESTUTIL_NOISE_H_
#define INTERNAL_TESTUTIL_NOISE_H_

#include <cstddef>
#include <string>

namespace testutil {

std::string Noise(size_t size);

}  // namespace testutil

#endif  // INTERNAL_TESTUTIL_NOISE_H_
