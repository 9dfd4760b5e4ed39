#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian packages for amd64, armhf and arm64, built with dpkg-buildpackage
# (test packages: the git host stays the placeholder, the version is
# VERSION~test), each installed into a scratch root and checked with
# lintian, and the source package made after the last (cross) build. The
# armhf packages are built a second time, elsewhere, and must come out the
# same bytes; scripts/package alone does that for all three. The amd64
# package also passes its autopkgtest (debian/tests), and is built once more
# in a clean chroot: Build-Depends only, as a user, without network.
set -euo pipefail
"$ROOT/scripts/package" --test --rebuild armhf
