# shellcheck shell=bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The fleet sandbox's setup hook (sourced by sandbox.sh before the command):
# the fleet's bridge, with the controller's address, and the git service
# moved from the loopback to that address, where the boards reach it.
ip link add fleet0 type bridge
ip addr add 10.27.0.1/24 dev fleet0
ip link set fleet0 up
sed -i 's/^\( *listen \)127\.0\.0\.1:9999 ssl;/\110.27.0.1:9999 ssl;/' "$SANDBOX_SERVICE/nginx.conf"
grep -q '^ *listen 10\.27\.0\.1:9999 ssl;' "$SANDBOX_SERVICE/nginx.conf" ||
  { echo "fleet: no listen line to move in $SANDBOX_SERVICE/nginx.conf" >&2; exit 1; }
sandbox_git_start
