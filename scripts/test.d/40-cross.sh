#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tree cross-built for the board (armhf, arm64), and the whole test
# suite of each, end-to-end tests included, under emulation. Installing the
# target's libraries and the end-to-end tests need root.
set -euo pipefail
"$ROOT/scripts/cross-test"
