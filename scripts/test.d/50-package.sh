#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages for amd64, armhf and arm64, built with dpkg-buildpackage
# (test packages: the git host stays the placeholder), each installed into a
# scratch root, checked with lintian and built twice to the same bytes.
set -euo pipefail
"$ROOT/scripts/package" --test
