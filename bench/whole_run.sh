#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole-run benchmark on one file system, run by scripts/bench as the
# namespace sandbox's command, on the sample device with everything present,
# in the device's working directory, which holds karvelon-install, floor_run,
# bench_runner and trace.py.
#
# Usage: whole_run.sh FS ROUNDS WARMUP
#   FS is the name of the file system under /home, for the tags of the lines.
#
# From the device as laid out (the first run's state) it
#   1. traces a first run and then a re-run of the installer, each from a
#      freshly synced file system, and prints the flushes of each (trace.py
#      flushes);
#   2. traces the children of the installer and of floor_run and fails when
#      their bash command lines differ or when the backup the two leave has
#      another owner or mode (the floor would not be the installer's floor);
#   3. times re-runs and first runs of the installer against floor_run, paired
#      and alternated by bench_runner. Before every timed run, of either
#      program, the file system is synced, so that no run pays for writing
#      back what an earlier one left; before every first run the whole of
#      /home/pi is put back as it was laid out.
# Every line printed on standard output is a JSON line of the results; a
# failure ends the script with exit status 1 and a message on standard error.
set -euo pipefail
fs=$1 rounds=$2 warmup=$3
work=$PWD
installer=$work/karvelon-install
floor=$work/floor_run
expect="Changed port in Octoprint config to: /tmp/printer"
state=$(mktemp -d /run/sandbox/whole_run.XXXXXX)
cp -a /home/pi "$state/pristine"
backup=/home/pi/.octoprint/config.yaml.backup

fail() {
  echo "whole_run ($fs): $*" >&2
  exit 1
}

printf '#!/bin/sh\nexec sync -f /home\n' >"$state/settle"
printf '#!/bin/sh\nrm -rf /home/pi && cp -a %s/pristine /home/pi && exec sync -f /home\n' \
  "$state" >"$state/first"
chmod 0755 "$state/settle" "$state/first"

# Runs the installer under strace with the given trace options; its output
# must hold the line of a successful run.
traced() {
  local out=$1
  shift
  strace -f -qq -s 4096 -o "$out" "$@" -- "$installer" >"$state/log" 2>&1 ||
    fail "the installer failed under strace: $(cat "$state/log")"
  grep -qF "$expect" "$state/log" || fail "the installer did not say \"$expect\": $(cat "$state/log")"
}

flush_calls=fsync,fdatasync,sync_file_range,sync,syncfs,rename,renameat,renameat2
"$state/first"
traced "$state/first.trace" -y -e trace="$flush_calls"
python3 "$work/trace.py" flushes --tag fs="$fs" --tag run=first "$state/first.trace"
"$state/settle"
traced "$state/rerun.trace" -y -e trace="$flush_calls"
python3 "$work/trace.py" flushes --tag fs="$fs" --tag run=rerun "$state/rerun.trace"

traced "$state/installer.exec" -e trace=execve
installer_backup=$(stat -c '%u:%g %a' "$backup")
rm -f "$backup"
strace -f -qq -s 4096 -o "$state/floor.exec" -e trace=execve -- "$floor" >"$state/log" 2>&1 ||
  fail "floor_run failed: $(cat "$state/log")"
floor_backup=$(stat -c '%u:%g %a' "$backup")
python3 "$work/trace.py" children --tag fs="$fs" --tag backup="$installer_backup" \
  "$state/installer.exec" "$state/floor.exec" ||
  fail "floor_run does not start the installer's children (see the line above)"
[ "$installer_backup" = "$floor_backup" ] ||
  fail "the installer's backup is $installer_backup, floor_run's is $floor_backup"

for run in rerun first; do
  before=$state/settle
  [ "$run" = rerun ] || before=$state/first
  "$work/bench_runner" --rounds "$rounds" --warmup "$warmup" --tag kind="$run" --tag fs="$fs" \
    --before installer="$before" --before floor="$before" --expect "installer=$expect" -- \
    installer "$installer" :: floor "$floor" || fail "the timed ${run}s failed"
done
