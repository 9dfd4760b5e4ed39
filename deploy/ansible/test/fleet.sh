#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The fleet test: twelve boards in the sandbox (internal/testutil/sandbox.sh),
# each in a network namespace of its own with its own tree and sshd, and the
# example playbook rolling the amd64 package out to them from the sandbox's
# controller, twice (fleet-inside.sh). Four boards are faulty: one cannot
# reach the git service, one has no hw in /etc/config, one has a broken
# config.yaml, one is down. The checks (check.sh) read what it leaves in
# WORK: result/ (the sandbox's result; the runs under result/tree/root/fleet)
# and host-before, host-after (this machine's state around the run).
#
#   fleet.sh WORK PACKAGE_DIR     PACKAGE_DIR holds karvelon-install_*_amd64.deb
#                                 (the newest is taken)
#
# Exit status 0 when the fleet ran, 77 when the sandbox cannot run here (not
# root, no namespaces), 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
work=${1:?usage: fleet.sh WORK PACKAGE_DIR}
packages=${2:?usage: fleet.sh WORK PACKAGE_DIR}
sandbox=$root/internal/testutil/sandbox.sh
# The host the test packages are built for (scripts/package --test).
git_host=${GIT_HOST:-git.karvelon.example}

rm -rf "$work"
mkdir -p "$work"
# The checks skip too when the fleet could not run.
if ! why=$(bash "$sandbox" --check); then
  echo "fleet: skipped: $why" | tee "$work/skipped" >&2
  exit 77
fi
for tool in ansible-playbook sshd ssh-keygen nsenter; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "fleet: $tool is not installed (scripts/packages/fleet.txt)" >&2; exit 1; }
done
# The newest, should out/ hold an older version too.
deb=$(find "$packages" -maxdepth 1 -name 'karvelon-install_*_amd64.deb' -printf '%T@ %p\n' |
  sort -n | tail -n 1 | cut -d' ' -f2-)
[ -n "$deb" ] || { echo "fleet: no karvelon-install_*_amd64.deb in $packages" >&2; exit 1; }
echo "fleet: the package is $deb"

# What the fleet could change on this machine and must leave as it was: the
# package (the boards' apt works on their overlays), users, sshd's keys and
# processes, root's ssh and Ansible files, network namespaces and links.
# Only these: other work on the machine may change the rest meanwhile.
entries() {
  if [ -d "$1" ]; then find "$1" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort | tr '\n' ' '; else echo none; fi
}
host_state() {
  echo "karvelon-install: $(dpkg-query -W -f '${Version} ${Status}' karvelon-install 2>&1)"
  echo "/usr/sbin/karvelon-install: $([ -e /usr/sbin/karvelon-install ] && echo present || echo absent)"
  echo "/var/cache/karvelon-install: $([ -e /var/cache/karvelon-install ] && echo present || echo absent)"
  sha256sum /etc/passwd /etc/group /etc/shadow /etc/hosts
  echo "/etc/ssh: $(entries /etc/ssh)"
  echo "/root/.ssh: $(entries /root/.ssh)"
  echo "/root/.ansible: $(entries /root/.ansible)"
  echo "/home: $(entries /home)"
  echo "/var/cache/apt: $(entries /var/cache/apt)"
  echo "sshd processes: $(pgrep -x sshd | tr '\n' ' ')"
  echo "network namespaces: $(ip netns list | tr '\n' ' ')"
  echo "links: $(ip -o link | cut -d: -f2 | tr -d ' ' | tr '\n' ' ')"
}

mkdir -p "$work/result" "$work/device/work/packages" "$work/device/work/device"
cp -a "$root/testdata/device/hw" "$work/device/hw"
cp -a "$root/deploy/ansible" "$work/device/work/ansible"
cp "$deb" "$work/device/work/packages/"
cp -a "$root/testdata/device/root" "$root/testdata/device/work" "$root/testdata/device/modes" \
  "$work/device/work/device/"
host_state >"$work/host-before"
rc=0
bash "$sandbox" --device "$work/device" --result "$work/result" --host "$git_host" \
  --git on --timeout 400 --tee --setup "$here/fleet-setup.sh" --snapshot /root/fleet \
  --env "GIT_HOST=$git_host" -- /bin/bash ansible/test/fleet-inside.sh || rc=$?
host_state >"$work/host-after"
[ "$rc" -eq 0 ] || { echo "fleet: the sandbox failed with exit status $rc" >&2; exit 1; }
status=$(cat "$work/result/status")
[ "$status" -eq 0 ] || { echo "fleet: the controller ended with exit status $status" >&2; exit 1; }
