#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The role's summary as a table of rollouts (summary_case.yml), on the
# controller alone: five boards h1 to h5, which boards fail, the batch and
# the threshold, and the summary that must be printed, once, by the batch
# after which the rollout ends.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home"
printf 'h%s ansible_connection=local ansible_python_interpreter=/usr/bin/python3\n' 1 2 3 4 5 >"$work/inventory"
fails=0
# rollout FAILING BATCH PCT WANT: the summary's lines (as Ansible prints a
# list, or the one message) must be WANT.
rollout() {
  local got
  HOME=$work/home ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
    ansible-playbook -i "$work/inventory" "$here/summary_case.yml" \
    -e "failing=$1" -e "batch=$2" -e "pct=$3" >"$work/out" 2>&1 || true
  got=$(sed -n '/^TASK \[Summary of the rollout\]/,/^TASK /p' "$work/out" | grep -E '^ +"' | grep -v '"msg": \[$' || true)
  if [ "$got" != "$4" ]; then
    echo "--- failing '$1', batch $2, $3 %: expected"
    printf '%s\n' "$4"
    echo "--- got"
    printf '%s\n' "$got"
    fails=$((fails + 1))
  fi
}
# Nothing fails: the last batch says so.
rollout "" 2 20 '    "msg": "every board got through"'
# More than 20 % of the first batch: it stops there, and names the boards
# it never started.
rollout h1 2 20 '        "h1: failed: broken",
        "h3: not started (the rollout stopped before it)",
        "h4: not started (the rollout stopped before it)",
        "h5: not started (the rollout stopped before it)",
        "the rollout stops after this batch: 1 of 2 boards failed, 0 unreachable (batch: h1, h2)"'
# Half of the first batch is within 60 %; the whole second batch failing
# stops it (Ansible's own rule).
rollout h1,h3,h4 2 60 '        "h1: failed: broken",
        "h3: failed: broken",
        "h4: failed: broken",
        "h5: not started (the rollout stopped before it)",
        "the rollout stops after this batch: 2 of 2 boards failed, 0 unreachable (batch: h3, h4)"'
# The last batch, one board, failing whole: the summary is the last one's,
# with no stop line.
rollout h2,h5 2 60 '        "h2: failed: broken",
        "h5: failed: broken"'
# Batches of three: the second, shorter one is the last.
rollout h4 3 20 '        "h4: failed: broken"'
echo "summary: $fails of 5 rollouts differ"
[ "$fails" -eq 0 ]
