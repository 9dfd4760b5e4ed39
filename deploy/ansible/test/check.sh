#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One check over what fleet.sh left in WORK; each is one test of the fleet.
#
#   check.sh CHECK WORK
#
# CHECK: recap-first, recap-second (the play recaps), reasons (the failure
# of each faulty board), summary (the playbook's closing summary), changes
# (what each board reported as changed), logs (the installers' logs kept on
# the controller), boards (what each board holds afterwards), batch-stop
# (the third rollout stopped after its first batch, with its summary),
# sudo (board12 was reached as pi, the others as root), network (the
# controller and the boards have the bridge and the loopback, no other
# route), host (this machine is as it was, as far as the fleet could change
# it). Prints what differs and exits 1, or exits 0; exits 77
# (skipped) when the fleet itself was skipped.
set -euo pipefail
check=${1:?usage: check.sh CHECK WORK}
work=${2:?usage: check.sh CHECK WORK}
f=$work/result/tree/root/fleet
if [ -f "$work/skipped" ]; then
  cat "$work/skipped"
  exit 77
fi
fails=0

# expect WHAT WANT GOT: WANT and GOT are the same text.
expect() {
  if [ "$2" != "$3" ]; then
    echo "--- $1: expected"
    printf '%s\n' "$2"
    echo "--- got"
    printf '%s\n' "$3"
    echo "--- diff"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") || true
    fails=$((fails + 1))
  fi
}

# recap RUN: each board's counts in that run's play recap.
recap() {
  sed -n '/^PLAY RECAP/,$p' "$f/run$1.out" |
    sed -n 's/^\(board[0-9]*\) *: ok=[0-9]* *\(changed=[0-9]*\) *\(unreachable=[0-9]*\) *\(failed=[0-9]*\).*/\1 \2 \3 \4/p'
}

# report RUN: each board's message of the task that reports its changes,
# with the task's own status (changed or ok).
report() {
  awk '/^TASK \[karvelon_install : Report what the run changed\]/ { on = 1; next }
       /^TASK / { on = 0 }
       on && /^(ok|changed): \[/ { status = $1; host = $2; next }
       on && /"msg": / { sub(/^ *"msg": /, ""); print host " " status " " $0 }' "$f/run$1.out" |
    tr -d '[]' | sed 's/: / /' | sort
}

# summary RUN: the lines of the rollout's summary in that run's output.
summary() {
  sed -n '/^TASK \[karvelon_install : Summary of the rollout\]/,/^TASK /p' "$f/run$1.out" | grep '^        "'
}

# stripped FILE: the lines of a log, the installer's date and time taken off.
stripped() {
  sed 's/^[0-9]\{4\}\/[0-9][0-9]\/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] //' "$1"
}

# own_lines FILE: the installer's own lines of a log, without date and time.
own_lines() {
  grep '^[0-9]\{4\}/[0-9][0-9]/[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] ' "$1" | stripped /dev/stdin
}

# The recaps: each board's changed count in the first and in the second
# rollout, then its unreachable and failed counts, the same in both.
recaps="\
board01 1 0 0 0
board02 1 0 0 0
board03 1 0 0 1
board04 1 0 0 0
board05 1 0 0 0
board06 0 0 0 1
board07 1 0 0 0
board08 1 0 0 0
board09 1 0 0 1
board10 1 0 0 0
board11 0 0 1 0
board12 1 0 0 0
board13 0 0 0 1"
healthy=(board01 board02 board04 board05 board07 board08 board10 board12)
deb=$(basename "$(ls "$work"/device/work/packages/karvelon-install_*_amd64.deb)")
version=${deb#karvelon-install_}
version=${version%_amd64.deb}
wrong_arch="karvelon-install_${version}_armhf.deb is for armhf (machine armv7l), but this board's dpkg architecture is amd64"
yaml_error="Can't read Octoprint config: /home/pi/.octoprint/config.yaml: [3:1] did not find expected ',' or ']'"

case $check in
  recap-first | recap-second)
    run=1
    [ "$check" = recap-first ] || run=2
    # 2: a board failed. Ansible's exit status is that of the last batch,
    # board13 alone, which failed (4, a board was unreachable, is the
    # second batch's).
    expect "rollout $run's exit status" 2 "$(cat "$f/run$run.rc")"
    expect "rollout $run's recap" "$(awk -v run="$run" '{
      printf "%s changed=%s unreachable=%s failed=%s\n", $1, run == 1 ? $2 : $3, $4, $5 }' <<<"$recaps")" \
      "$(recap "$run")"
    ;;
  reasons)
    # ssh's refusal reaches Ansible as ssh's message or, when Ansible was
    # already sending the module, as the pipe that broke; both say the same.
    refused='ssh: connect to host 10.27.0.21 port 22: Connection refused\\r\\n'
    refused_late='\[Errno 32\] Broken pipe. \[Errno 32\] Broken pipe'
    for run in 1 2; do
      expect "the failures of rollout $run" "\
fatal: [board03]: FAILED! => {\"changed\": false, \"msg\": \"Install: err: exit status 128 (helper_post did not run)\"}
fatal: [board06]: FAILED! => {\"changed\": false, \"msg\": \"karvelon-install exited with status 1: Global error: variable 'hw' is not set in: /etc/config\"}
fatal: [board09]: FAILED! => {\"changed\": false, \"msg\": \"karvelon-install exited with status 1: $yaml_error\"}
fatal: [board11]: UNREACHABLE! => {\"changed\": false, \"msg\": \"Data could not be sent to remote host \\\"10.27.0.21\\\". Make sure this host can be reached over ssh: ssh: connect to host 10.27.0.21 port 22: Connection refused\\r\\n\", \"unreachable\": true}
fatal: [board13]: FAILED! => {\"changed\": false, \"msg\": \"$wrong_arch\"}" \
        "$(grep '^fatal: ' "$f/run$run.out" | sort | sed "s/$refused_late/$refused/")"
    done
    ;;
  summary)
    for run in 1 2; do
      expect "the summary of rollout $run" "\
        \"board03: failed: Install: err: exit status 128 (helper_post did not run)\",
        \"board06: failed: karvelon-install exited with status 1: Global error: variable 'hw' is not set in: /etc/config\",
        \"board09: failed: karvelon-install exited with status 1: $yaml_error\",
        \"board11: no result (unreachable)\",
        \"board13: failed: $wrong_arch\"" \
        "$(summary "$run")"
    done
    ;;
  changes)
    all="changed: printer.cfg, config.yaml, printer_hw"
    first="" second=""
    for b in board01 board02 board03 board04 board05 board06 board07 board08 board09 board10 board12; do
      case $b in
        board03) first+="$b changed \"$deb is installed; changed: printer.cfg\""$'\n' ;;
        board06) first+="$b ok \"$deb is installed; nothing changed\""$'\n' ;;
        board09) first+="$b changed \"$deb is installed; changed: printer.cfg, printer_hw\""$'\n' ;;
        *) first+="$b changed \"$deb is installed; $all\""$'\n' ;;
      esac
      second+="$b ok \"$deb is installed; nothing changed\""$'\n'
    done
    expect "what the first rollout changed" "${first%$'\n'}" "$(report 1)"
    expect "what the second rollout changed" "${second%$'\n'}" "$(report 2)"
    ;;
  logs)
    # One log a board that was reached, none for the one that was down.
    expect "the logs kept" "$(printf '%s.log\n' board01 board02 board03 board04 board05 board06 board07 board08 board09 board10 board12)" \
      "$(ls "$f/logs1")"
    expect "the logs kept the second time" "$(ls "$f/logs1")" "$(ls "$f/logs2")"
    for b in "${healthy[@]}"; do
      expect "$b's first log: the clone" "cmd: set -xe; \\" "$(stripped "$f/logs1/$b.log" | grep '^cmd: ')"
      expect "$b's second log" "\
Global hardware ('hw' from /etc/config): 'kv1-mini'
helper_pre: stopping klipper and octoprint before the installation
helper_pre: working directory /opt/karvelon/product
Changed port in Octoprint config to: /tmp/printer
helper_post: starting klipper and octoprint with the new configuration" "$(stripped "$f/logs2/$b.log")"
    done
    expect "board03's last line" "Install: err: exit status 128" "$(stripped "$f/logs1/board03.log" | tail -n 1)"
    expect "board03's git error" "fatal: unable to access 'https://git.karvelon.example:9999/vesk/klipper_printer_hw_kv1-mini/': Failed to connect to git.karvelon.example port 9999 after N ms: Couldn't connect to server" \
      "$(grep '^fatal: ' "$f/logs1/board03.log" | sed 's/ after [0-9]* ms: / after N ms: /')"
    expect "board06's log" "Global error: variable 'hw' is not set in: /etc/config" "$(stripped "$f/logs1/board06.log")"
    # The YAML error's entry goes on with an excerpt of the file.
    expect "board09's last entry" "$yaml_error" "$(own_lines "$f/logs1/board09.log" | tail -n 1)"
    ;;
  boards)
    for b in board01 board02 board03 board04 board05 board06 board07 board08 board09 board10 board12 board13; do
      pkg="$version install ok installed"
      case $b in
        board13)
          pkg="dpkg-query: no packages found matching karvelon-install"
          hw="fatal: cannot change to '/home/pi/printer_hw': No such file or directory" port=/dev/ttyACM0
          ;;
        board03 | board06) hw="fatal: cannot change to '/home/pi/printer_hw': No such file or directory" port=/dev/ttyACM0 ;;
        board09) hw="Hardware configuration kv1-mini" port="no YAML: ParserError" ;;
        *) hw="Hardware configuration kv1-mini" port=/tmp/printer ;;
      esac
      expect "what $b holds" "\
package: $pkg
printer_hw: $hw
serial.port: $port" "$(cat "$f/state/$b")"
    done
    ;;
  batch-stop)
    # 2: a board failed, and the rollout stopped there.
    expect "rollout 3's exit status" 2 "$(cat "$f/run3.rc")"
    expect "rollout 3's recap: the second batch never started" "\
board09 changed=0 unreachable=0 failed=1
board10 changed=0 unreachable=0 failed=0" "$(recap 3)"
    expect "rollout 3's logs" "$(printf '%s.log\n' board09 board10)" "$(ls "$f/logs3")"
    # The summary, printed although the rollout stopped (and ran with
    # --limit): the boards of the limit only.
    expect "rollout 3's summary" "\
        \"board09: failed: karvelon-install exited with status 1: $yaml_error\",
        \"board11: not started (the rollout stopped before it)\",
        \"board12: not started (the rollout stopped before it)\",
        \"the rollout stops after this batch: 1 of 2 boards failed, 0 unreachable (batch: board09, board10)\"" \
      "$(summary 3)"
    ;;
  sudo)
    # Whom each board's sshd let in: pi on board12 (the role then became
    # root with sudo: its run made root's files there, see boards), root
    # elsewhere.
    for b in board01 board12; do
      want=root
      [ "$b" != board12 ] || want=pi
      expect "the users $b's sshd let in" "$want" \
        "$(sed -n 's/.*Accepted publickey for \([^ ]*\) from .*/\1/p' "$f/boards/$b.log" | sort -u)"
    done
    expect "sudo on board12" "pi : PWD=/home/pi ; USER=root" \
      "$(grep -o 'pi : PWD=[^;]* ; USER=root' "$f/state/board12.sudo" | sort -u)"
    ;;
  network)
    # The bridge and the loopback, and no other route.
    want="controller: lo 127.0.0.1/8 fleet0 10.27.0.1/24 / 10.27.0.0/24 dev fleet0 proto kernel scope link src 10.27.0.1"
    for n in $(seq 11 23); do
      want+=$'\n'"board$(printf '%02d' $((n - 10))): lo 127.0.0.1/8 eth0 10.27.0.$n/24 / 10.27.0.0/24 dev eth0 proto kernel scope link src 10.27.0.$n"
    done
    expect "the addresses and routes" "$want" "$(cat "$f/network")"
    ;;
  host)
    expect "this machine, before and after the fleet" "$(cat "$work/host-before")" "$(cat "$work/host-after")"
    ;;
  *)
    echo "check.sh: no check $check" >&2
    exit 2
    ;;
esac
[ "$fails" -eq 0 ]
