#!/usr/bin/env bash
# The Debian packages for amd64, armhf and arm64, built with dpkg-buildpackage
# (test packages: the git host stays the placeholder), each installed into a
# scratch root, checked with lintian and built twice to the same bytes.
set -euo pipefail
"$ROOT/scripts/package" --test
