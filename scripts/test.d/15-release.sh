#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole tree, tests and benchmarks included, built as packagers build it:
# Release (-O3), once with GCC 12 and once with clang 14, each in its own
# directory, warnings as errors; then the unit tests of each build. The
# end-to-end tests run in the unit stage.
set -euo pipefail
for compiler in gcc-12:g++-12 clang-14:clang++-14; do
  cc=${compiler%%:*}
  cxx=${compiler#*:}
  dir=$ROOT/build-release-${cc%-*}
  echo "--- $cc: Release build in $dir"
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DINSTALLER_WERROR=ON \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  echo "--- $cc: unit tests"
  ctest --test-dir "$dir" -LE e2e -j "$TEST_JOBS" --output-on-failure --no-tests=error
done
