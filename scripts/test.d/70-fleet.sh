#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Ansible role (deploy/ansible) rolling the amd64 package out to a fleet
# of thirteen boards in the sandbox, five of them faulty, twice, and a
# third time stopped after its first batch; and the
# role's tables. The package is the one the package stage left in out/; a
# run without one builds it first (scripts/package --test amd64).
set -euo pipefail
packages=$ROOT/out
if ! compgen -G "$packages/karvelon-install_*_amd64.deb" >/dev/null; then
  echo "70-fleet: no amd64 package in out/: building it"
  "$ROOT/scripts/package" --test amd64
fi
build=$ROOT/build-fleet
cmake -S "$ROOT/deploy/ansible/test" -B "$build" -DFLEET_PACKAGES="$packages" >/dev/null
rc=0
ctest --test-dir "$build" --output-on-failure -j 2 || rc=$?
# The rollouts' recaps, as an operator reads them.
for run in 1 2 3; do
  out=$build/fleet/result/tree/root/fleet/run$run.out
  [ -f "$out" ] || continue
  echo "--- rollout $run"
  sed -n '/^PLAY RECAP/,$p' "$out"
done
exit "$rc"
