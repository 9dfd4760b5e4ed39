#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The benchmarks at their smallest size and a few rounds, on the ordinary
# build of the unit stage, so that they keep building and running: every
# row of the page, down to the whole runs (with the installer linked with
# libstdc++ inside, a first run that clones the sample repository, and one
# with a 2 KB settings file). Nothing here judges speed: the table is
# printed and the targets are not checked.
set -euo pipefail
bash "$ROOT/scripts/bench" --smoke --build "$ROOT/build"
