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

# What the fleet could change on this machine and must leave as it was,
# each of it the fleet's own, so that other work on the machine, which may
# change anything else meanwhile, cannot fail the check: the package (the
# boards' apt works on their overlays), the users it makes (sshd, pi), sshd's
# and the controller's keys and apt settings of the fleet, its sshd
# processes (each started with this run's token on its command line), and
# network namespaces and links of the fleet's names.
token=fleet-$$-$RANDOM$RANDOM
host_state() {
  echo "karvelon-install: $(dpkg-query -W -f '${Version} ${Status}' karvelon-install 2>&1)"
  local p
  for p in /usr/sbin/karvelon-install /var/cache/karvelon-install /etc/ssh/fleet_host_ed25519_key \
    /root/.ssh/fleet_key /root/.ssh/fleet_key.pub /etc/apt/apt.conf.d/zz-fleet-cache /home/pi; do
    echo "$p: $([ -e "$p" ] && echo present || echo absent)"
  done
  echo "users: $(grep -E '^(sshd|pi):' /etc/passwd /etc/group /etc/shadow | sha256sum | cut -c1-16)"
  echo "/etc/hosts, the fleet's names: $(grep -E '10\.27\.0\.|board[0-9]|controller' /etc/hosts | tr '\n' ' ')"
  echo "sshd processes of this run: $(pgrep -f -- "$token" | tr '\n' ' ')"
  echo "network namespaces of the fleet's names: $(ip netns list | grep -E '^board[0-9]+' | tr '\n' ' ')"
  echo "links of the fleet's names: $(ip -o link | cut -d: -f2 | tr -d ' ' | grep -E '^(fleet0|veth(1[1-9]|2[0-3]))(@|$)' | tr '\n' ' ')"
}

mkdir -p "$work/result" "$work/device/work/packages" "$work/device/work/device"
cp -a "$root/testdata/device/hw" "$work/device/hw"
cp -a "$root/deploy/ansible" "$work/device/work/ansible"
cp "$deb" "$work/device/work/packages/"
# The package that board13, taken for an armhf board, is given: the role
# must refuse it before it copies anything, so an empty file stands in.
version=${deb##*/karvelon-install_}
version=${version%_amd64.deb}
: >"$work/device/work/packages/karvelon-install_${version}_armhf.deb"
cp -a "$root/testdata/device/root" "$root/testdata/device/work" "$root/testdata/device/modes" \
  "$work/device/work/device/"
host_state >"$work/host-before"
rc=0
bash "$sandbox" --device "$work/device" --result "$work/result" --host "$git_host" \
  --git on --timeout 400 --tee --setup "$here/fleet-setup.sh" --snapshot /root/fleet \
  --env "GIT_HOST=$git_host" --env "FLEET_TOKEN=$token" -- /bin/bash ansible/test/fleet-inside.sh || rc=$?
host_state >"$work/host-after"
[ "$rc" -eq 0 ] || { echo "fleet: the sandbox failed with exit status $rc" >&2; exit 1; }
status=$(cat "$work/result/status")
[ "$status" -eq 0 ] || { echo "fleet: the controller ended with exit status $status" >&2; exit 1; }
