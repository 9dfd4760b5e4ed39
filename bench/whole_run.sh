#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The whole-run benchmarks on one file system, run by scripts/bench as the
# namespace sandbox's command, in the device's working directory, which holds
# karvelon-install, karvelon-install-static-cxx, floor_run, bench_runner,
# trace.py and flush_timer.so.
#
# Usage: whole_run.sh present FS ROUNDS WARMUP
#        whole_run.sh clone FS ROUNDS WARMUP REPO
#        whole_run.sh growth FS SIZE:ROUNDS...
#   FS is the name of the file system under /home, REPO the name of the
#   hardware repository's size, both for the tags of the lines.
#
# present: the sample device with everything in place (printer_hw there).
# From the device as laid out (the first run's state) it
#   1. traces a first run and then a re-run of the installer, each from a
#      freshly synced file system, and prints the flushes of each (trace.py
#      flushes);
#   2. traces the children of the installer and of floor_run and fails when
#      their bash command lines or environments differ or when the backup the
#      two leave has another owner or mode (the floor would not be the
#      installer's floor);
#   3. times re-runs of the installer, of the same installer linked with
#      libstdc++ and libgcc inside, and of floor_run, and first runs of the
#      installer against floor_run, paired and alternated by bench_runner.
# clone: the device without printer_hw, the git service running: first runs
#   that clone the hardware repository, against floor_run --clone with the
#   installer's own clone script (taken from a traced run and checked as in
#   2), and five runs with flush_timer.so preloaded for the time the installer
#   spends flushing the checkout.
# growth: present's device with the settings file settings-SIZE.yaml of the
#   working directory in place of the sample one, size after size: first runs
#   and then re-runs against floor_run, ROUNDS rounds each.
# Before every timed run, of either program, the file system is synced, so
# that no run pays for writing back what an earlier one left; before every
# first run the whole of /home/pi is put back as it was laid out.
# Every line printed on standard output is a JSON line of the results; a
# failure ends the script with exit status 1 and a message on standard error.
set -euo pipefail
mode=$1 fs=$2
work=$PWD
installer=$work/karvelon-install
static_cxx=$work/karvelon-install-static-cxx
floor=$work/floor_run
expect="Changed port in Octoprint config to: /tmp/printer"
state=$(mktemp -d /run/sandbox/whole_run.XXXXXX)
settings=/home/pi/.octoprint/config.yaml
backup=$settings.backup

fail() {
  echo "whole_run ($mode, $fs): $*" >&2
  exit 1
}

# The state of a first run: /home/pi as laid out, and nothing of a clone's
# left in /home.
printf '#!/bin/sh\nexec sync -f /home\n' >"$state/settle"
printf '#!/bin/sh\nrm -rf /home/pi /home/.floor-clone /home/.printer_hw.clone-* &&
cp -a %s/pristine /home/pi && exec sync -f /home\n' "$state" >"$state/first"
chmod 0755 "$state/settle" "$state/first"
keep_pristine() {
  rm -rf "$state/pristine"
  cp -a /home/pi "$state/pristine"
}

# Runs the installer under strace with the given trace options; its output
# must hold the line of a successful run.
traced() {
  local out=$1
  shift
  strace -f -qq -s 65536 -o "$out" "$@" -- "$installer" >"$state/log" 2>&1 ||
    fail "the installer failed under strace: $(cat "$state/log")"
  grep -qF "$expect" "$state/log" || fail "the installer did not say \"$expect\": $(cat "$state/log")"
}

# Traces the children of the installer, and then of the floor (with the
# floor's arguments), each from a first run's state, and fails unless they
# are the same.
installer_children() {
  "$state/first"
  traced "$state/installer.exec" -v -e trace=execve
  installer_backup=$(stat -c '%u:%g %a' "$backup")
}
same_children() {
  "$state/first"
  strace -f -qq -v -s 65536 -o "$state/floor.exec" -e trace=execve -- "$floor" "$@" \
    >"$state/log" 2>&1 || fail "floor_run failed: $(cat "$state/log")"
  floor_backup=$(stat -c '%u:%g %a' "$backup")
  python3 "$work/trace.py" children --tag fs="$fs" --tag mode="$mode" \
    --tag backup="$installer_backup" "$state/installer.exec" "$state/floor.exec" ||
    fail "floor_run does not start the installer's children as it does (see the line above)"
  [ "$installer_backup" = "$floor_backup" ] ||
    fail "the installer's backup is $installer_backup, floor_run's is $floor_backup"
}

# The installer's clone script, from its traced children.
clone_text() {
  python3 "$work/trace.py" children "$state/installer.exec" "$state/installer.exec" |
    python3 -c 'import json, sys
texts = [t for t in json.load(sys.stdin)["installer"] if "git clone" in t]
sys.stdout.write(texts[0] if len(texts) == 1 else "")'
}

flush_calls=fsync,fdatasync,sync_file_range,sync,syncfs,rename,renameat,renameat2
case "$mode" in
  present)
    rounds=$3 warmup=$4
    keep_pristine
    "$state/first"
    traced "$state/first.trace" -y -e trace="$flush_calls"
    python3 "$work/trace.py" flushes --tag fs="$fs" --tag run=first "$state/first.trace"
    "$state/settle"
    traced "$state/rerun.trace" -y -e trace="$flush_calls"
    python3 "$work/trace.py" flushes --tag fs="$fs" --tag run=rerun "$state/rerun.trace"
    installer_children
    same_children
    # The re-runs start from what a first run left.
    "$installer" >/dev/null 2>&1 || fail "the installer failed"
    "$work/bench_runner" --rounds "$rounds" --warmup "$warmup" --tag kind=rerun --tag fs="$fs" \
      --before installer="$state/settle" --before static_cxx="$state/settle" \
      --before floor="$state/settle" --expect "installer=$expect" --expect "static_cxx=$expect" -- \
      installer "$installer" :: static_cxx "$static_cxx" :: floor "$floor" ||
      fail "the timed re-runs failed"
    "$work/bench_runner" --rounds "$rounds" --warmup "$warmup" --tag kind=first --tag fs="$fs" \
      --before installer="$state/first" --before floor="$state/first" \
      --expect "installer=$expect" -- installer "$installer" :: floor "$floor" ||
      fail "the timed first runs failed"
    ;;
  clone)
    rounds=$3 warmup=$4 repo=$5
    [ ! -e /home/pi/printer_hw ] || fail "/home/pi/printer_hw is there: nothing to clone"
    keep_pristine
    installer_children
    text=$(clone_text)
    [ -n "$text" ] || fail "no clone among the installer's children"
    same_children --clone "$text"
    files=$(find /home/pi/printer_hw -path /home/pi/printer_hw/.git -prune -o -type f -print | wc -l)
    for _ in 1 2 3 4 5; do
      "$state/first"
      start=$(date +%s%N)
      LD_PRELOAD=$work/flush_timer.so BENCH_FLUSH_PREFIX=/home/.printer_hw.clone- \
        BENCH_FLUSH_TIMES=$state/flush.times "$installer" >"$state/log" 2>&1 ||
        fail "the installer failed with flush_timer.so: $(cat "$state/log")"
      echo "$(($(date +%s%N) - start))" >>"$state/flush.runs"
    done
    python3 -c 'import json, sys
times = [[int(x) for x in l.split()] for l in open(sys.argv[1])]
runs = [int(l) for l in open(sys.argv[2])]
print(json.dumps({"bench": "flushtime", "repo": sys.argv[3], "files": sys.argv[4],
                  "calls": [t[0] for t in times], "flush_ns": [t[1] for t in times],
                  "run_ns": runs}))' "$state/flush.times" "$state/flush.runs" "$repo" "$files"
    "$work/bench_runner" --rounds "$rounds" --warmup "$warmup" --tag kind=clone --tag fs="$fs" \
      --tag repo="$repo" --tag files="$files" \
      --before installer="$state/first" --before floor="$state/first" \
      --expect "installer=$expect" -- installer "$installer" :: floor "$floor" --clone "$text" ||
      fail "the timed first runs with a clone failed"
    ;;
  growth)
    shift 2
    keep_pristine
    for spec in "$@"; do
      size=${spec%%:*} rounds=${spec#*:}
      doc=$work/settings-$size.yaml
      [ -f "$doc" ] || fail "no $doc"
      "$state/first"
      cp "$doc" "$settings"
      chown 1000:1000 "$settings"
      chmod 0600 "$settings"
      rm -f "$backup"
      keep_pristine
      bytes=$(stat -c %s "$doc")
      "$work/bench_runner" --rounds "$rounds" --warmup 1 --tag kind=growth-first --tag fs="$fs" \
        --tag requested="$size" --tag bytes="$bytes" \
        --before installer="$state/first" --before floor="$state/first" \
        --expect "installer=$expect" -- installer "$installer" :: floor "$floor" ||
        fail "the timed first runs at $bytes bytes failed"
      "$state/first"
      "$installer" >/dev/null 2>&1 || fail "the installer failed at $bytes bytes"
      "$work/bench_runner" --rounds "$rounds" --warmup 1 --tag kind=growth-rerun --tag fs="$fs" \
        --tag requested="$size" --tag bytes="$bytes" \
        --before installer="$state/settle" --before floor="$state/settle" \
        --expect "installer=$expect" -- installer "$installer" :: floor "$floor" ||
        fail "the timed re-runs at $bytes bytes failed"
    done
    ;;
  *) fail "unknown mode" ;;
esac
