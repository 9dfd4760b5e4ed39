#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Every fuzz target for a bounded time on a copy of its seeds (scripts/fuzz):
# any crash, failed check, leak, timeout or out-of-memory fails the stage.
# FUZZ_SECONDS (default 60) is the time per target; targets run side by side
# on the available cores.
set -euo pipefail
"$ROOT/scripts/fuzz" "${FUZZ_SECONDS:-60}" -- -DINSTALLER_WERROR=ON
