#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The ordinary build and the whole test suite, end-to-end tests included.
set -euo pipefail
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DINSTALLER_WERROR=ON >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"
ctest --test-dir "$ROOT/build" -j "$TEST_JOBS" --output-on-failure --no-tests=error
