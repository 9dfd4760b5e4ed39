#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs the role's tables (tables.yml) on the controller alone, with package
# directories made for them: every architecture with its -dbgsym package,
# armhf alone, and two versions for amd64.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
d=$work/packages
mkdir -p "$d/all" "$d/armhf-only" "$d/two-versions" "$work/home"
for a in amd64 armhf arm64; do
  : >"$d/all/karvelon-install_0.1.0_$a.deb"
  : >"$d/all/karvelon-install-dbgsym_0.1.0_$a.deb"
done
: >"$d/armhf-only/karvelon-install_0.1.0_armhf.deb"
: >"$d/two-versions/karvelon-install_0.1.0_amd64.deb"
: >"$d/two-versions/karvelon-install_0.2.0_amd64.deb"
: >"$d/two-versions/karvelon-install-dbgsym_0.2.0_amd64.deb"
# Ansible keeps its temporary files under HOME.
HOME=$work/home ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 \
  ansible-playbook -i localhost, "$here/tables.yml" -e "packages_dir=$d"
