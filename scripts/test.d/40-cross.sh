#!/usr/bin/env bash
# The tree cross-built for the board (armhf, arm64), unit tests under
# emulation. Installing the target's libraries needs root.
set -euo pipefail
"$ROOT/scripts/cross-test"
