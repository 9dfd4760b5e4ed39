#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one command (normally the installer) on a throwaway copy of a device,
# inside private mount, network and pid namespaces, and leaves a snapshot of
# what the command did in a result directory on the host.
#
# Inside the namespaces, as root:
#   - only the loopback interface, which is up;
#   - /etc is an overlay whose upper layer lives in a private tmpfs, so the
#     device's /etc/config, /etc/hosts and the trusted certificates can be
#     written without touching the host's /etc;
#   - /home, /root, /tmp and /run are fresh tmpfs mounts;
#   - the device's files are laid out there, with the owners and modes of its
#     "modes" file;
#   - when the device has hardware repositories (or --git on), a local HTTPS
#     git service answers at https://HOST:9999/vesk/klipper_printer_hw_<name>,
#     HOST mapped to 127.0.0.1 and its certificate made for this run;
#   - the setup hook, the command (in the device's working directory, with the
#     requested umask, a clean environment and no descriptor but the
#     standard three) and the after hook run;
#   - the snapshot paths are copied to the result directory.
# When the script ends, the pid namespace ends and every service with it.
#
# Usage: sandbox.sh [options] --result DIR -- COMMAND [ARG...]
#        sandbox.sh --check
#   --device DIR    the device (layout below); default: an empty device
#   --result DIR    an empty host directory for the result (not under /run)
#   --host NAME     host name of the git service (default git.karvelon.example)
#   --umask MASK    umask of the command (default 022)
#   --timeout SEC   the command is stopped after SEC seconds (default 120)
#   --git auto|on|off|stalled|redirect-http   run the git service: when the
#                   device has hardware repositories (auto, default), always,
#                   or never; stalled: a service on the same port that
#                   completes the TLS handshake and then never answers;
#                   redirect-http: the service answers every request with a
#                   redirect to the same path over plain http on port 9998,
#                   where the repositories are served too
#   --cert trusted|untrusted|wrong-host   the service's certificate: trusted
#                   inside the sandbox (default), not trusted, or trusted but
#                   made for another host name
#   --setup FILE    bash snippet run before the command
#   --after FILE    bash snippet run after the command
#   --snapshot PATH path to keep in the result (repeatable; default /home and
#                   /etc/config)
#   --env NAME=VALUE  extra environment for the command (repeatable)
#   --launcher WORD the command runs under this program (repeatable, one
#                   word each, e.g. --launcher qemu-arm): an emulator for a
#                   program built for another machine. Only the command is
#                   started through it; what the command starts runs as it
#                   would without it. The program is looked up in PATH and,
#                   like the command, copied into the sandbox.
#   --tee           also show the command's output as it happens
#   --check         print why the sandbox cannot run here and exit 1, or exit
#                   0 when it can
#
# Device layout (every part optional):
#   root/etc, root/home, root/root, root/tmp   copied onto /etc, /home, ...
#   work/                the working directory of the command and the hooks
#   hw/<name>/           files of the hardware repository <name>, committed
#                        by a fixed author at a fixed time
#   modes                lines "TYPE MODE UID GID PATH": TYPE d (made when
#                        missing), f, p (made when missing) or l; MODE octal
#                        ("-" for l); PATH absolute inside the sandbox;
#                        applied in order after the copy; lines that start
#                        with # are comments
#
# The hooks are run by bash in a subshell, in the working directory, with
# these variables and functions:
#   SANDBOX_HOST, SANDBOX_GIT_ROOT (directory of the bare repositories, the
#   repository of name X at $SANDBOX_GIT_ROOT/vesk/klipper_printer_hw_X),
#   SANDBOX_SERVICE (directory of the service's files: nginx.conf, cert.pem,
#   key.pem, logs), SANDBOX_COMMAND (the command's program as the sandbox
#   sees it, to run it again), SANDBOX_STATUS (after hook only: the
#   command's status);
#   SANDBOX_PID_FILE (a file that holds the command's pid, which is also its
#   process group, once the command has started: a background job of the
#   setup hook can wait for it to stop the command mid-way);
#   SANDBOX_ETC_UPPER (the upper layer of the /etc overlay: what was written
#   to /etc inside the sandbox, a removed entry of the host's as a character
#   device 0/0, and nothing that the host changes in its own /etc meanwhile,
#   which shows through the lower layer);
#   with --launcher, SANDBOX_COMMAND is a small script that starts the
#   command's program through the launcher, so that "$SANDBOX_COMMAND" runs
#   it as the command ran, and SANDBOX_LAUNCHER holds the launcher's words
#   (empty without one);
#   sandbox_git_stop and sandbox_git_start, to stop or (re)start the service,
#   for example after changing nginx.conf;
#   sandbox_as_pi CMD [ARG...], to run a command as the working user pi (uid
#   and gid 1000, no other groups), as an attacker would;
#   sandbox_run OUT ERR [SEC] (after hook only), to run the command once more
#   as the sandbox ran it (working directory, umask, clean environment and
#   descriptors), its output into the files OUT and ERR, stopped after SEC
#   seconds (default 20, status 124); returns the command's status.
# Their output goes to this script's standard output and error. A failing
# setup hook ends the run before the command starts.
#
# Result directory:
#   status      the command's exit status (128+N when signal N ended it)
#   timed_out   present when the command was stopped by the timeout
#   stdout, stderr   the command's output
#   manifest    per snapshot entry, NUL-terminated fields: type (find's %y),
#               uid, gid, octal mode, path, symlink target (empty otherwise)
#   tree/       copies of the snapshot paths (cp -a)
#
# Exit status: 0 when the command ran (whatever its own status), 2 for a usage
# error, 3 when the sandbox could not be set up, 4 on timeout of the whole run.
set -uo pipefail

die() {
  echo "sandbox: $*" >&2
  exit 3
}
usage() {
  echo "sandbox: $*" >&2
  echo "usage: sandbox.sh [options] --result DIR -- COMMAND [ARG...]" >&2
  exit 2
}

# Why the sandbox cannot run here, or nothing when it can. With "quick" the
# namespaces are not tried out: a run finds out soon enough.
unavailable_reason() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "not running as root (the sandbox needs root to make namespaces)"
    return
  fi
  local tool
  for tool in unshare setpriv ip nginx fcgiwrap git openssl timeout; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool is not installed (see scripts/packages/sandbox.txt)"
      return
    fi
  done
  if [ ! -x /usr/lib/git-core/git-http-backend ]; then
    echo "git-http-backend is not installed (package git)"
    return
  fi
  [ "${1:-}" != quick ] || return 0
  local out
  # shellcheck disable=SC2016 # expanded by the bash inside the namespaces
  if ! out=$(unshare --mount --net --pid --fork --mount-proc --kill-child /bin/bash -c '
      d=$(mktemp -d) || exit 1
      mount -t tmpfs tmpfs "$d" || exit 1
      mkdir "$d/u" "$d/w" "$d/m" &&
        mount -t overlay overlay -o "lowerdir=/etc,upperdir=$d/u,workdir=$d/w" "$d/m" || exit 1
      ip link set lo up || exit 1
      umount "$d/m" "$d"; rmdir "$d"' 2>&1); then
    echo "namespace creation refused: $(printf '%s' "$out" | tail -n 1)"
  fi
}

if [ "${1:-}" = "--check" ]; then
  reason=$(unavailable_reason)
  if [ -n "$reason" ]; then
    echo "$reason"
    exit 1
  fi
  exit 0
fi

device="" result="" host="git.karvelon.example" umask_value=022 timeout_s=120
git_mode=auto cert=trusted setup="" after="" tee=0 inside=0
snapshots=() extra_env=() launcher=()
while [ $# -gt 0 ]; do
  case "$1" in
    --device) device=${2:?}; shift 2 ;;
    --result) result=${2:?}; shift 2 ;;
    --host) host=${2:?}; shift 2 ;;
    --umask) umask_value=${2:?}; shift 2 ;;
    --timeout) timeout_s=${2:?}; shift 2 ;;
    --git) git_mode=${2:?}; shift 2 ;;
    --cert) cert=${2:?}; shift 2 ;;
    --setup) setup=${2:?}; shift 2 ;;
    --after) after=${2:?}; shift 2 ;;
    --snapshot) snapshots+=("${2:?}"); shift 2 ;;
    --env) extra_env+=("${2:?}"); shift 2 ;;
    --launcher) launcher+=("${2:?}"); shift 2 ;;
    --tee) tee=1; shift ;;
    --inside) inside=1; shift ;;
    --) shift; break ;;
    *) usage "unknown option: $1" ;;
  esac
done
[ $# -gt 0 ] || usage "no command given"
[ -n "$result" ] || usage "no --result directory given"
[[ "$umask_value" =~ ^[0-7]{1,4}$ ]] || usage "bad umask: $umask_value"
[[ "$timeout_s" =~ ^[1-9][0-9]*$ ]] || usage "bad timeout: $timeout_s"
case "$git_mode" in auto | on | off | stalled | redirect-http) ;; *) usage "bad --git: $git_mode" ;; esac
case "$cert" in trusted | untrusted | wrong-host) ;; *) usage "bad --cert: $cert" ;; esac
[[ "$host" =~ ^[A-Za-z0-9.-]+$ ]] || usage "bad host name: $host"
[ ${#snapshots[@]} -gt 0 ] || snapshots=(/home /etc/config)
for p in "${snapshots[@]}"; do
  [[ "$p" == /* ]] || usage "snapshot path is not absolute: $p"
done
for e in "${extra_env[@]}"; do
  [[ "$e" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || usage "bad --env: $e"
done

if [ "$inside" -eq 0 ]; then
  reason=$(unavailable_reason quick)
  [ -z "$reason" ] || die "$reason"
  result=$(cd "$result" 2>/dev/null && pwd) || die "no result directory: $result"
  case "$result/" in /run/*) usage "the result directory must not lie under /run" ;; esac
  [ -z "$(ls -A "$result")" ] || die "result directory is not empty: $result"
  if [ -n "$device" ]; then
    device=$(cd "$device" 2>/dev/null && pwd) || die "no device directory: $device"
  fi
  for f in "$setup" "$after"; do
    [ -z "$f" ] || [ -f "$f" ] || die "no hook file: $f"
  done
  [ -z "$setup" ] || setup=$(realpath "$setup")
  [ -z "$after" ] || after=$(realpath "$after")
  args=(--result "$result" --host "$host" --umask "$umask_value" --timeout "$timeout_s"
    --git "$git_mode" --cert "$cert")
  [ -z "$device" ] || args+=(--device "$device")
  [ -z "$setup" ] || args+=(--setup "$setup")
  [ -z "$after" ] || args+=(--after "$after")
  [ "$tee" -eq 0 ] || args+=(--tee)
  for p in "${snapshots[@]}"; do args+=(--snapshot "$p"); done
  for e in "${extra_env[@]}"; do args+=(--env "$e"); done
  for w in "${launcher[@]}"; do args+=(--launcher "$w"); done
  # The outer timeout is only a backstop for a sandbox that hangs outside the
  # command (the command has its own, reported in the result). unshare ignores
  # SIGTERM while it waits, so the KILL that follows ends it, and --kill-child
  # takes the whole pid namespace with it.
  mkdir "$result/.scratch" || die "cannot prepare $result"
  timeout -k 2 $((timeout_s + 60)) \
    unshare --mount --net --pid --fork --mount-proc --kill-child \
    /bin/bash "$(realpath "$0")" --inside "${args[@]}" -- "$@"
  rc=$?
  rmdir "$result/.scratch" 2>/dev/null
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "sandbox: the sandbox itself hung; stopped after $((timeout_s + 60)) s" >&2
    exit 4
  fi
  exit "$rc"
fi

# ---- From here on: pid 1 of the new namespaces. ----

# Everything the run needs from the host is copied into the scratch tmpfs
# first, because the device, the hooks and the command may live under /home
# or /tmp, which are covered below.
scratch="$result/.scratch"
mount -t tmpfs -o mode=0755 sandbox "$scratch" || die "cannot mount a tmpfs"
mkdir "$scratch/out" "$scratch/device" "$scratch/hooks" "$scratch/bin" || die "mkdir failed"
mount --bind "$result" "$scratch/out" || die "cannot bind the result directory"
if [ -n "$device" ]; then
  cp -a "$device/." "$scratch/device/" || die "cannot copy the device from $device"
fi
[ -z "$setup" ] || cp "$setup" "$scratch/hooks/setup" || die "cannot copy $setup"
[ -z "$after" ] || cp "$after" "$scratch/hooks/after" || die "cannot copy $after"
cmd=("$@")
if [[ "${cmd[0]}" == */* ]]; then
  [ -f "${cmd[0]}" ] || die "no such command: ${cmd[0]}"
  cp "${cmd[0]}" "$scratch/bin/" || die "cannot copy ${cmd[0]}"
  cmd[0]="/run/sandbox/bin/$(basename "${cmd[0]}")"
fi
# launcher_room PROGRAM: an emulator on this 64-bit machine reserves the
# whole 4 GiB address space of a 32-bit PROGRAM before starting it, so a soft
# address-space limit (ulimit -v) that a test set for the program is raised
# by that much, or the emulator could not start; the program's memory is
# then bounded by its 4 GiB instead. Nothing to do without a launcher (an
# empty PROGRAM) or for a 64-bit program.
launcher_room() {
  local soft class
  [ -n "$1" ] || return 0
  soft=$(ulimit -S -v)
  [ "$soft" != unlimited ] || return 0
  class=$(od -An -tu1 -j4 -N1 "$1") || return 1
  [ "${class// /}" = 1 ] || return 0
  ulimit -S -v $((soft + 4194304))
}

# close_inherited: closes every descriptor of this shell but the standard
# three, so that the command starts with those alone, whatever the test's
# runner (or this script) left open: what it hands on to its own programs is
# then its own doing.
close_inherited() {
  local fd
  # The listing's own descriptor is closed again once the list is made.
  for fd in /proc/"$BASHPID"/fd/*; do
    fd=${fd##*/}
    if [ "$fd" -gt 2 ] && [ -e "/proc/$BASHPID/fd/$fd" ]; then exec {fd}>&-; fi
  done
}

command_bin=${cmd[0]}
launched=""
if [ ${#launcher[@]} -gt 0 ]; then
  program=$(command -v "${launcher[0]}") || die "no such launcher: ${launcher[0]}"
  mkdir "$scratch/launcher" || die "mkdir failed"
  cp "$program" "$scratch/launcher/" || die "cannot copy $program"
  launcher[0]=/run/sandbox/launcher/$(basename "$program")
  # The hooks run the command again as "$SANDBOX_COMMAND", which must start
  # it the same way.
  name=$(basename "$command_bin")
  mkdir "$scratch/launch" || die "mkdir failed"
  launched=$command_bin
  # shellcheck disable=SC2016 # "$@" belongs to the script written here
  if ! printf '#!/bin/bash\n%s\nlauncher_room %q || exit 126\nexec %s"$@"\n' \
    "$(declare -f launcher_room)" "$launched" "$(printf '%q ' "${launcher[@]}" "$launched")" \
    >"$scratch/launch/$name" || ! chmod 0755 "$scratch/launch/$name"; then
    die "cannot write the launch script"
  fi
  cmd=("${launcher[@]}" "${cmd[@]}")
  command_bin=/run/sandbox/launch/$name
fi

mount -t tmpfs -o mode=0755 run /run || die "cannot mount /run"
mkdir -p /run/sandbox
mount --move "$scratch" /run/sandbox || die "cannot move the scratch tmpfs"
S=/run/sandbox
out=$S/out
mount -t tmpfs -o mode=1777 tmp /tmp || die "cannot mount /tmp"
mount -t tmpfs -o mode=0755 home /home || die "cannot mount /home"
mount -t tmpfs -o mode=0700 root /root || die "cannot mount /root"
mkdir "$S/etc-upper" "$S/etc-work"
mount -t overlay etc -o "lowerdir=/etc,upperdir=$S/etc-upper,workdir=$S/etc-work" /etc ||
  die "cannot mount the overlay over /etc"
ip link set lo up || die "cannot bring up the loopback interface"
printf '127.0.0.1\t%s\n' "$host" >>/etc/hosts || die "cannot write /etc/hosts"

# The device's files.
if [ -d "$S/device/root" ]; then
  for top in "$S/device/root"/* "$S/device/root"/.[!.]*; do
    [ -e "$top" ] || [ -L "$top" ] || continue
    name=$(basename "$top")
    case "$name" in
      etc | home | root | tmp) cp -a "$top/." "/$name/" || die "cannot lay out /$name" ;;
      *) die "device path outside /etc, /home, /root and /tmp: /$name" ;;
    esac
  done
fi
if [ -f "$S/device/modes" ]; then
  lineno=0
  while IFS= read -r line || [ -n "$line" ]; do
    lineno=$((lineno + 1))
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    read -r type mode uid gid path <<<"$line"
    where="modes line $lineno"
    [[ "$path" == /* ]] || die "$where: path is not absolute: $path"
    [[ "$uid" =~ ^[0-9]+$ && "$gid" =~ ^[0-9]+$ ]] || die "$where: bad owner: $uid $gid"
    [ "$type" = l ] || [[ "$mode" =~ ^[0-7]{3,4}$ ]] || die "$where: bad mode: $mode"
    case "$type" in
      d) mkdir -p "$path" || die "$where: cannot make $path" ;;
      f) [[ -f "$path" && ! -L "$path" ]] || die "$where: no regular file $path" ;;
      p) [ -p "$path" ] || mkfifo "$path" || die "$where: cannot make FIFO $path" ;;
      l) [ -L "$path" ] || die "$where: no symbolic link $path" ;;
      *) die "$where: bad type: $type" ;;
    esac
    chown -h "$uid:$gid" "$path" || die "$where: cannot chown $path"
    [ "$type" = l ] || chmod "$mode" "$path" || die "$where: cannot chmod $path"
  done <"$S/device/modes"
fi
work=$S/work
mkdir -p "$work"
[ ! -d "$S/device/work" ] || cp -a "$S/device/work/." "$work/" || die "cannot lay out the working directory"

# The git service.
SANDBOX_HOST=$host
SANDBOX_SERVICE=$S/service
SANDBOX_GIT_ROOT=$S/git
mkdir -p "$SANDBOX_SERVICE" "$SANDBOX_GIT_ROOT/vesk"
git_env=(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C GIT_CONFIG_NOSYSTEM=1
  GIT_AUTHOR_NAME=Sandbox GIT_AUTHOR_EMAIL=sandbox@localhost GIT_AUTHOR_DATE="2024-01-01T00:00:00Z"
  GIT_COMMITTER_NAME=Sandbox GIT_COMMITTER_EMAIL=sandbox@localhost
  GIT_COMMITTER_DATE="2024-01-01T00:00:00Z")
have_repos=0
if [ -d "$S/device/hw" ]; then
  for src in "$S/device/hw"/*/; do
    [ -d "$src" ] || continue
    name=$(basename "$src")
    bare=$SANDBOX_GIT_ROOT/vesk/klipper_printer_hw_$name
    if ! { "${git_env[@]}" git init -q --bare -b main "$bare" &&
      "${git_env[@]}" git --git-dir="$bare" --work-tree="$src" add -A &&
      "${git_env[@]}" git --git-dir="$bare" --work-tree="$src" commit -q --allow-empty \
        -m "Hardware configuration $name"; }; then
      die "cannot make the repository of $name"
    fi
    have_repos=1
  done
fi

sandbox_git_stop() {
  [ -f "$SANDBOX_SERVICE/nginx.pid" ] || return 0
  kill "$(cat "$SANDBOX_SERVICE/nginx.pid")" 2>/dev/null || true
  # The service is down only once no nginx process holds the port any more;
  # on a busy machine the shutdown takes a while. The pid namespace keeps
  # pgrep and pkill to the sandbox's own processes.
  for _ in $(seq 1000); do
    pgrep -x nginx >/dev/null || break
    sleep 0.01
  done
  pkill -KILL -x nginx 2>/dev/null || true
  while pgrep -x nginx >/dev/null; do sleep 0.01; done
  rm -f "$SANDBOX_SERVICE/nginx.pid"
}
sandbox_git_start() {
  sandbox_git_stop
  if [ ! -S "$SANDBOX_SERVICE/fcgiwrap.sock" ]; then
    fcgiwrap -s "unix:$SANDBOX_SERVICE/fcgiwrap.sock" </dev/null \
      >>"$SANDBOX_SERVICE/fcgiwrap.log" 2>&1 &
    for _ in $(seq 500); do
      [ -S "$SANDBOX_SERVICE/fcgiwrap.sock" ] && break
      sleep 0.01
    done
    [ -S "$SANDBOX_SERVICE/fcgiwrap.sock" ] || { echo "sandbox: fcgiwrap did not start" >&2; return 1; }
  fi
  # nginx binds its port before it goes to the background, so the service
  # answers as soon as this returns.
  # shellcheck disable=SC2094 # the log is read only once nginx has ended
  nginx -c "$SANDBOX_SERVICE/nginx.conf" -e "$SANDBOX_SERVICE/error.log" 2>>"$SANDBOX_SERVICE/error.log" ||
    { echo "sandbox: nginx did not start: $(tail -n 1 "$SANDBOX_SERVICE/error.log")" >&2; return 1; }
}

# The two are for the hooks, which shellcheck does not see.
# shellcheck disable=SC2317
sandbox_as_pi() { setpriv --reuid=1000 --regid=1000 --clear-groups -- "$@"; }
# shellcheck disable=SC2317
sandbox_run() {
  (cd "$work" && umask "$umask_value" && launcher_room "$launched" && close_inherited &&
    exec timeout -k 2 "${3:-20}" env -i "${run_env[@]}" "${cmd[@]}") </dev/null >"$1" 2>"$2"
}

make_service() {
  local cn=$host
  [ "$cert" != wrong-host ] || cn="other.$host"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$cn" -addext "subjectAltName=DNS:$cn" -addext "basicConstraints=critical,CA:TRUE" \
    -keyout "$SANDBOX_SERVICE/key.pem" -out "$SANDBOX_SERVICE/cert.pem" >/dev/null 2>&1 ||
    die "cannot make the certificate"
  if [ "$cert" != untrusted ]; then
    mkdir -p /etc/ssl/certs
    cat "$SANDBOX_SERVICE/cert.pem" >>/etc/ssl/certs/ca-certificates.crt ||
      die "cannot trust the certificate"
  fi
  local t=$SANDBOX_SERVICE/tmp
  mkdir -p "$t"
  cat >"$SANDBOX_SERVICE/nginx.conf" <<EOF
user root root;
worker_processes 1;
pid $SANDBOX_SERVICE/nginx.pid;
error_log $SANDBOX_SERVICE/error.log;
events { worker_connections 64; }
http {
  access_log $SANDBOX_SERVICE/access.log;
  client_body_temp_path $t/body;
  fastcgi_temp_path $t/fastcgi;
  proxy_temp_path $t/proxy;
  scgi_temp_path $t/scgi;
  uwsgi_temp_path $t/uwsgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:9999 ssl;
    server_name $host;
    ssl_certificate $SANDBOX_SERVICE/cert.pem;
    ssl_certificate_key $SANDBOX_SERVICE/key.pem;
    $([ "$git_mode" != redirect-http ] || echo "return 301 http://$host:9998\$request_uri;")
$(git_backend_location)
  }
$([ "$git_mode" != redirect-http ] || plain_http_server)
}
EOF
}

# The location that hands every request to git's http backend, shared by
# the https service and the plain http one.
git_backend_location() {
  cat <<EOF
    location / {
      fastcgi_pass unix:$SANDBOX_SERVICE/fcgiwrap.sock;
      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;
      fastcgi_param GIT_PROJECT_ROOT $SANDBOX_GIT_ROOT;
      fastcgi_param GIT_HTTP_EXPORT_ALL 1;
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param QUERY_STRING \$query_string;
      fastcgi_param REQUEST_METHOD \$request_method;
      fastcgi_param CONTENT_TYPE \$content_type;
      fastcgi_param CONTENT_LENGTH \$content_length;
      fastcgi_param REMOTE_ADDR \$remote_addr;
      fastcgi_param SERVER_PROTOCOL \$server_protocol;
      fastcgi_param HTTP_GIT_PROTOCOL \$http_git_protocol;
    }
EOF
}

# The same repositories over plain http on port 9998, with an access log of
# their own, for the redirect-http service.
plain_http_server() {
  cat <<EOF
  server {
    listen 127.0.0.1:9998;
    server_name $host;
    access_log $SANDBOX_SERVICE/http-access.log;
$(git_backend_location)
  }
EOF
}

# A service that accepts connections on the git port and completes the TLS
# handshake with the service's certificate, then reads what the client sends
# and never answers.
start_stalled_service() {
  sleep infinity | openssl s_server -quiet -accept 127.0.0.1:9999 \
    -cert "$SANDBOX_SERVICE/cert.pem" -key "$SANDBOX_SERVICE/key.pem" \
    >"$SANDBOX_SERVICE/stalled.log" 2>&1 &
  for _ in $(seq 500); do
    ss -Hltn 'sport = :9999' | grep -q . && return 0
    sleep 0.01
  done
  echo "sandbox: the stalled service did not start" >&2
  return 1
}

if [ "$git_mode" = stalled ]; then
  make_service
  start_stalled_service || die "the stalled service did not start"
elif [ "$git_mode" != off ] && { [ "$git_mode" != auto ] || [ "$have_repos" -eq 1 ]; }; then
  make_service
  sandbox_git_start || die "the git service did not start"
fi

SANDBOX_COMMAND=$command_bin
SANDBOX_LAUNCHER=${launcher[*]}
SANDBOX_PID_FILE=$S/command.pid
SANDBOX_ETC_UPPER=$S/etc-upper
export SANDBOX_HOST SANDBOX_SERVICE SANDBOX_GIT_ROOT SANDBOX_COMMAND SANDBOX_LAUNCHER SANDBOX_PID_FILE \
  SANDBOX_ETC_UPPER
export -f sandbox_git_stop sandbox_git_start

if [ -f "$S/hooks/setup" ]; then
  # shellcheck source=/dev/null # the test's snippet, written for this run
  (set -e; cd "$work"; source "$S/hooks/setup")
  rc=$?
  [ "$rc" -eq 0 ] || die "the setup hook failed with exit status $rc"
fi

# The command, with a clean environment so that the host's settings (git's
# among them) do not leak in, under a watchdog that stops its whole process
# group.
run_env=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root
  USER=root LOGNAME=root SHELL=/bin/bash LANG=C.UTF-8)
for v in TZ ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [ -z "${!v+x}" ] || run_env+=("$v=${!v}")
done
run_env+=("${extra_env[@]}")
# Made here, not by the command's redirections: a hook may stop the command
# before it has got that far.
{ : >"$out/stdout" && : >"$out/stderr"; } || die "cannot write to $out"
set -m
if [ "$tee" -eq 1 ]; then
  (cd "$work" && umask "$umask_value" && launcher_room "$launched" && close_inherited &&
    exec env -i "${run_env[@]}" "${cmd[@]}") </dev/null \
    > >(tee "$out/stdout") 2> >(tee "$out/stderr" >&2) &
else
  (cd "$work" && umask "$umask_value" && launcher_room "$launched" && close_inherited &&
    exec env -i "${run_env[@]}" "${cmd[@]}") </dev/null \
    >"$out/stdout" 2>"$out/stderr" &
fi
pid=$!
echo "$pid" >"$SANDBOX_PID_FILE.new" && mv "$SANDBOX_PID_FILE.new" "$SANDBOX_PID_FILE"
(
  sleep "$timeout_s"
  : >"$out/timed_out"
  kill -TERM -- "-$pid" 2>/dev/null
  sleep 5
  kill -KILL -- "-$pid" 2>/dev/null
) </dev/null >/dev/null 2>&1 &
watchdog=$!
wait "$pid" 2>/dev/null
status=$?
# Reaped quietly: job control would report the killed watchdog.
{
  kill -KILL -- "-$watchdog"
  wait "$watchdog"
} 2>/dev/null
set +m
[ "$tee" -eq 0 ] || sleep 0.1 # lets tee pass on the last lines
echo "$status" >"$out/status"
if [ -f "$out/timed_out" ]; then
  echo "sandbox: the command timed out after $timeout_s s and was stopped" >&2
fi

if [ -f "$S/hooks/after" ]; then
  # SANDBOX_STATUS is for the snippet.
  # shellcheck disable=SC2034 source=/dev/null # the test's snippet, written for this run
  (set -e; cd "$work"; SANDBOX_STATUS=$status; source "$S/hooks/after")
  rc=$?
  [ "$rc" -eq 0 ] || die "the after hook failed with exit status $rc"
fi

# The snapshot.
mkdir -p "$out/tree"
: >"$out/manifest"
for p in "${snapshots[@]}"; do
  [ -e "$p" ] || [ -L "$p" ] || continue
  parent=$(dirname "$p")
  mkdir -p "$out/tree$parent"
  cp -a "$p" "$out/tree$parent/" || die "cannot copy $p into the result"
  find "$p" -printf '%y\0%U\0%G\0%m\0%p\0%l\0' >>"$out/manifest" || die "cannot list $p"
done
exit 0
