#!/usr/bin/env bash
# The Debian packages for amd64, armhf and arm64, each installed into a
# scratch root and checked with lintian. Reuses the build directories of the
# cross stage.
set -euo pipefail
"$ROOT/scripts/package"
