#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# One board of the fleet (fleet-inside.sh starts it in the board's own
# network namespace and a new mount namespace): its own tree, then its sshd.
#
#   board.sh NAME ADDRESS FAULT TEMPLATE TOKEN
#
# /etc, /usr and /var are overlays whose upper layers live in the board's
# tmpfs, so that apt installs into this board alone; /home, /root, /tmp,
# /run and /opt are fresh tmpfs mounts. TEMPLATE holds the board's files:
# home/ (laid out on /home with the owners and modes of the file modes),
# product/ (the product's directory, /opt/karvelon/product), config
# (/etc/config), sshd_config, keys/NAME (the host key), authorized_keys (the
# controller's key), hosts (the fleet's names) and git (the git service's
# address and name). TOKEN goes on sshd's command line (SetEnv), where the
# fleet test finds it.
# FAULT is one of
#   none          a healthy board
#   git-down      the git service's name leads to this board's own loopback,
#                 where nothing answers
#   no-hw         /etc/config has no hw
#   broken-yaml   OctoPrint's config.yaml is no YAML
#   down          sshd is not started
#   sudo          a healthy board that Ansible logs in to as pi (uid 1000,
#                 the controller's key), who may become root with sudo
#                 without a password
#   wrong-arch    a healthy board that the inventory takes for armhf
set -euo pipefail
name=$1 address=$2 fault=$3 template=$4 token=$5
tree=/run/fleet/$name
mkdir -p "$tree"
mount -t tmpfs -o mode=0755 "board-$name" "$tree"
for d in etc usr var; do
  mkdir "$tree/$d-upper" "$tree/$d-work"
  mount -t overlay "board-$name-$d" \
    -o "lowerdir=/$d,upperdir=$tree/$d-upper,workdir=$tree/$d-work" "/$d"
done

# /etc: the name, the addresses, the settings, the sshd.
echo "$name" >/etc/hostname
rm -f /etc/hosts
cp "$template/hosts" /etc/hosts
read -r git_address git_name <"$template/git"
[ "$fault" != git-down ] || git_address=127.0.0.1
printf '%s\t%s\n' "$git_address" "$git_name" >>/etc/hosts
cp "$template/config" /etc/config
if [ "$fault" = no-hw ]; then sed -i '/^hw *=/d' /etc/config; fi
cp "$template/sshd_config" /etc/ssh/sshd_config
install -m 0600 "$template/keys/$name" /etc/ssh/fleet_host_ed25519_key
sed -i "s/@ADDRESS@/$address/" /etc/ssh/sshd_config

mount -t tmpfs -o mode=0755 home /home
cp -a "$template/home/." /home/
while read -r type mode uid gid path; do
  case $type in '' | '#'*) continue ;; esac
  [ "$type" != d ] || mkdir -p "$path"
  chown "$uid:$gid" "$path"
  chmod "$mode" "$path"
done <"$template/modes"
if [ "$fault" = broken-yaml ]; then
  printf 'serial:\n  port: [/dev/ttyUSB0\n' >/home/pi/.octoprint/config.yaml
fi

if [ "$fault" = sudo ]; then
  # pi is the board's uid and gid 1000: whatever else this machine names
  # so leaves the board's /etc, as sudo takes its caller's name from the
  # uid. The password is not locked ('*'), so that sshd without PAM lets
  # the key in.
  sed -i -E '/^[^:]*:[^:]*:1000:/d; /^pi:/d' /etc/passwd /etc/group
  sed -i '/^pi:/d' /etc/shadow
  echo 'pi:x:1000:1000::/home/pi:/bin/bash' >>/etc/passwd
  echo 'pi:x:1000:' >>/etc/group
  echo 'pi:*:19000:0:99999:7:::' >>/etc/shadow
  install -d -m 0700 -o 1000 -g 1000 /home/pi/.ssh
  install -m 0600 -o 1000 -g 1000 "$template/authorized_keys" /home/pi/.ssh/authorized_keys
  # Each use of sudo on a line of its own in the board's /var, for the check.
  printf '%s\n' 'Defaults:pi logfile=/var/log/sudo.log, loglinelen=0' 'pi ALL=(ALL:ALL) NOPASSWD: ALL' \
    >/etc/sudoers.d/pi
  chmod 0440 /etc/sudoers.d/pi
fi

mount -t tmpfs -o mode=0755 opt /opt
mkdir -p /opt/karvelon
cp -a "$template/product" /opt/karvelon/product
chown -R 0:0 /opt/karvelon

mount -t tmpfs -o mode=0700 root /root
install -d -m 0700 /root/.ssh
install -m 0600 "$template/authorized_keys" /root/.ssh/authorized_keys
mount -t tmpfs -o mode=1777 tmp /tmp

# Last, as it covers the template: a /run of the board's own (sshd's
# directory, the installer's lock).
mount -t tmpfs -o mode=0755 run /run
install -d -m 0755 /run/sshd
[ "$fault" != down ] || exit 0
exec /usr/sbin/sshd -D -e -f /etc/ssh/sshd_config -o "SetEnv=FLEET_TOKEN=$token"
