#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The fleet test's controller: the command that fleet.sh runs in the
# sandbox (its own mount, network and pid namespaces, the git service on
# the bridge fleet0 at 10.27.0.1). It starts the boards, each in a network
# namespace of its own on fleet0 with its own tree and sshd (board.sh), and
# rolls the package out to them with the example playbook, twice, and a
# third time over four of them in batches that stop at the first failure. What the
# checks read goes to /root/fleet:
#   run1.out, run2.out    ansible-playbook's output; run1.rc, run2.rc
#   run3.out, run3.rc     a third rollout in small batches, which stops
#                         (with --limit)
#   logs1/, logs2/        the installer's logs the role kept, one a board
#   boards/NAME.log       each board's sshd
#   network               each one's addresses and routes
#   state/NAME            what each reachable board holds after the runs
#   state/board12.sudo    sudo's log on the board that Ansible reaches as pi
# Environment (from fleet.sh): GIT_HOST, the git service's name;
# FLEET_TOKEN, put on every sshd's command line (board.sh) so that fleet.sh
# finds this run's sshd processes and only them.
set -euo pipefail
work=$PWD
out=/root/fleet
mkdir -p "$out/boards" "$out/state"

# name, last byte of the address, fault (board.sh)
fleet=(
  "board01 11 none" "board02 12 none" "board03 13 git-down" "board04 14 none"
  "board05 15 none" "board06 16 no-hw" "board07 17 none" "board08 18 none"
  "board09 19 broken-yaml" "board10 20 none" "board11 21 down" "board12 22 sudo"
  "board13 23 wrong-arch"
)

# The sandbox's /etc is the lower layer of every board's: no resolver but
# the loopback, and sshd's own user.
rm -f /etc/resolv.conf
echo 'nameserver 127.0.0.1' >/etc/resolv.conf
getent passwd sshd >/dev/null ||
  useradd --system --no-create-home --home-dir /run/sshd --shell /usr/sbin/nologin sshd

# apt on this machine may keep no binary cache of the package lists
# (container images turn it off), and then every apt call on every board
# parses the lists anew, seconds of processor time each. The boards share
# one cache instead, made once on an overlay of /var, their lower layer.
mkdir -p /run/fleet/var-upper /run/fleet/var-work
mount -t overlay fleet-var \
  -o lowerdir=/var,upperdir=/run/fleet/var-upper,workdir=/run/fleet/var-work /var
printf 'Dir::Cache::pkgcache "pkgcache.bin";\nDir::Cache::srcpkgcache "srcpkgcache.bin";\n' \
  >/etc/apt/apt.conf.d/zz-fleet-cache
apt-cache gencaches >/dev/null

# The boards' common files.
t=/run/fleet/template
mkdir -p "$t/keys" /root/.ssh
cp -a "$work/device/root/home" "$t/home"
cp "$work/device/modes" "$t/modes"
cp "$work/device/root/etc/config" "$t/config"
mkdir "$t/product"
cp "$work/device/work/helper_pre" "$work/device/work/helper_post" "$t/product/"
printf '10.27.0.1 %s\n' "$GIT_HOST" >"$t/git"
ssh-keygen -q -t ed25519 -N '' -C controller -f /root/.ssh/fleet_key
cp /root/.ssh/fleet_key.pub "$t/authorized_keys"
cat >"$t/sshd_config" <<'CONFIG'
ListenAddress @ADDRESS@:22
HostKey /etc/ssh/fleet_host_ed25519_key
PidFile /run/sshd.pid
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
UseDNS no
Subsystem sftp /usr/lib/openssh/sftp-server
CONFIG
{
  printf '127.0.0.1\tlocalhost\n10.27.0.1\tcontroller\n'
  for b in "${fleet[@]}"; do
    read -r name n _ <<<"$b"
    printf '10.27.0.%s\t%s\n' "$n" "$name"
  done
} >"$t/hosts"
cp "$t/hosts" /etc/hosts
printf '10.27.0.1\t%s\n' "$GIT_HOST" >>/etc/hosts
: >/root/.ssh/known_hosts
{
  echo '[printers]'
  for b in "${fleet[@]}"; do
    read -r name n fault <<<"$b"
    ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$t/keys/$name"
    printf '10.27.0.%s %s\n' "$n" "$(cut -d' ' -f1,2 "$t/keys/$name.pub")" >>/root/.ssh/known_hosts
    # board12: Ansible logs in as pi and becomes root with sudo, as the
    # example inventory does; board13: taken for an armhf board.
    case $fault in
      sudo) extra=' ansible_user=pi ansible_become=true' ;;
      wrong-arch) extra=' karvelon_install_machine=armv7l' ;;
      *) extra='' ;;
    esac
    printf '%s ansible_host=10.27.0.%s%s\n' "$name" "$n" "$extra"
  done
  echo
  echo '[printers:vars]'
  echo 'ansible_user=root'
  echo 'ansible_become=false'
  echo 'ansible_ssh_private_key_file=/root/.ssh/fleet_key'
  echo "karvelon_install_package_dir=$work/packages"
  echo 'karvelon_install_product_dir=/opt/karvelon/product'
} >"$out/inventory.ini"

# The boards.
for b in "${fleet[@]}"; do
  read -r name n fault <<<"$b"
  ip netns add "$name"
  ip link add "veth$n" type veth peer name eth0 netns "$name"
  ip link set "veth$n" master fleet0 up
  ip -n "$name" link set lo up
  ip -n "$name" addr add "10.27.0.$n/24" dev eth0
  ip -n "$name" link set eth0 up
  setsid ip netns exec "$name" unshare --mount --propagation private \
    bash "$work/ansible/test/board.sh" "$name" "10.27.0.$n" "$fault" "$t" "$FLEET_TOKEN" \
    </dev/null >"$out/boards/$name.log" 2>&1 &
done
for b in "${fleet[@]}"; do
  read -r name n fault <<<"$b"
  [ "$fault" != down ] || continue
  for _ in $(seq 500); do
    ip netns exec "$name" ss -Hltn 'sport = :22' | grep -q . && break
    sleep 0.02
  done
  ip netns exec "$name" ss -Hltn 'sport = :22' | grep -q . ||
    { cat "$out/boards/$name.log" >&2; echo "fleet: $name's sshd did not start" >&2; exit 1; }
done

# Where the controller and the boards can send to: their addresses and
# routes, for the checks.
{
  echo "controller: $(ip -4 -o addr show | awk '{print $2, $4}' | paste -sd' ') / $(ip -4 route | sed 's/ *$//' | paste -sd' ')"
  for b in "${fleet[@]}"; do
    read -r name _ _ <<<"$b"
    echo "$name: $(ip -n "$name" -4 -o addr show | awk '{print $2, $4}' | paste -sd' ') / $(ip -n "$name" -4 route | sed 's/ *$//' | paste -sd' ')"
  done
} >"$out/network"

export ANSIBLE_CONFIG=$work/ansible/test/ansible.cfg ANSIBLE_NOCOLOR=1
for run in 1 2; do
  echo "=== rollout $run"
  start=$SECONDS rc=0
  ansible-playbook -i "$out/inventory.ini" "$work/ansible/playbook.yml" \
    -e rollout_batch=6 -e rollout_max_fail_percentage=40 \
    -e "karvelon_install_log_dir=$out/logs$run" 2>&1 | tee "$out/run$run.out" || rc=$?
  echo "$rc" >"$out/run$run.rc"
  echo "=== rollout $run: exit status $rc, $((SECONDS - start)) s"
done

# A third rollout over the last four boards, two at a time, stopping when
# more than 20 % of a batch fail: board09 fails in the first batch, so
# board11 and board12 are not touched.
echo "=== rollout 3"
rc=0
ansible-playbook -i "$out/inventory.ini" "$work/ansible/playbook.yml" \
  --limit 'board09:board10:board11:board12' -e rollout_batch=2 -e rollout_max_fail_percentage=20 \
  -e "karvelon_install_log_dir=$out/logs3" 2>&1 | tee "$out/run3.out" || rc=$?
echo "$rc" >"$out/run3.rc"

# What each board holds, read in its own namespaces.
for b in "${fleet[@]}"; do
  read -r name _ fault <<<"$b"
  [ "$fault" != down ] || continue
  pid=$(ip netns pids "$name" | head -n 1)
  # The board's /run covers this tree: the script goes in on standard input.
  nsenter --target "$pid" --mount --net -- bash -s <"$work/ansible/test/board-state.sh" \
    >"$out/state/$name" 2>&1 || true
  if [ "$fault" = sudo ]; then
    nsenter --target "$pid" --mount -- cat /var/log/sudo.log >"$out/state/$name.sudo" 2>&1 || true
  fi
done
