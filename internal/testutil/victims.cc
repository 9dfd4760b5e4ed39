// SPDX-License-Identifier: GPL-3.0-or-later
#include "internal/testutil/victims.h"

#include <sstream>

namespace testutil {
namespace {

// The record lives in /root, which pi cannot enter; the after hook's own
// files belong there too, or the check of "elsewhere" would find them.
constexpr char kFunctions[] = R"sh(VICTIMS=/root/victims
VICTIM_SECRET='@SECRET@'
mkdir -p -m 0700 "$VICTIMS"
touch "$VICTIMS/roots"
victim() { printf '%s\n' "$@" >>"$VICTIMS/roots"; }
secret() {
  mkdir -p "$(dirname "$1")"
  if [ $# -ge 3 ]; then
    printf '%s' "$3" >"$1"
  else
    printf '# %s\nsecret: %s\n' "$VICTIM_SECRET" "$VICTIM_SECRET" >"$1"
  fi
  chown 0:0 "$1"
  chmod "$2" "$1"
  victim "$1"
}
# Kind, owner, mode and path of every victim entry, and the bytes of the
# regular files among them (a FIFO is never opened).
victims_state() {
  local p
  while IFS= read -r p; do
    if [ -e "$p" ] || [ -L "$p" ]; then
      find "$p" -printf '%y %U:%G %m %p\n'
      find "$p" -type f -exec sha256sum {} +
    else
      printf 'missing %s\n' "$p"
    fi
  done <"$VICTIMS/roots" | LC_ALL=C sort -u
}
# /home, /root and /tmp are the sandbox's own; of /etc only the upper layer
# of its overlay is, where all that the run writes, and every entry of the
# host's that it removes, goes. The host's own /etc shows through below and
# may change during a run (a package being installed); that is no finding.
victims_elsewhere() {
  local p upper=$SANDBOX_ETC_UPPER prune=(-path /home/pi -o -path "$VICTIMS")
  while IFS= read -r p; do
    prune+=(-o -path "$p")
    case $p in /etc/*) prune+=(-o -path "$upper${p#/etc}") ;; esac
  done <"$VICTIMS/roots"
  find /home /root /tmp -xdev \( "${prune[@]}" \) -prune -o -cnewer "$VICTIMS/stamp" -print
  find "$upper" -xdev \( "${prune[@]}" \) -prune -o -cnewer "$VICTIMS/stamp" -print |
    while IFS= read -r p; do printf '/etc%s\n' "${p#"$upper"}"; done
}
victims_leaked() {
  sandbox_as_pi grep -rlsF -D skip --exclude-dir=sandbox -e "$VICTIM_SECRET" /home /tmp /run || true
}
victims_check() {
  local found=0 line
  while IFS= read -r line; do
    printf 'victims: %s\n' "$line"
    found=1
  done < <(
    # The hooks run under set -e and pipefail, and diff fails on a difference.
    { victims_state | diff "$VICTIMS/state" - || true; } | sed -n 's/^< /was: /p; s/^> /now: /p'
    victims_elsewhere | sed 's/^/changed outside the victims: /'
    victims_leaked | sed 's/^/readable by pi: /'
  )
  return "$found"
}
)sh";

// The stamp is touched after the state is taken, and victims_elsewhere lists entries whose status
// change is newer than it. Touched any earlier, it could make the setup's own files count as
// changes.
constexpr char kRecord[] = R"sh(victims_state >"$VICTIMS/state"
touch "$VICTIMS/stamp"
)sh";

// The placeholder stands once in kFunctions, in the assignment of VICTIM_SECRET, so one
// replacement is enough. The text lands between single quotes in the shell, so kSecret must not
// hold one. Without the placeholder, find gives npos and replace throws std::out_of_range.
std::string Functions() {
  std::string text = kFunctions;
  const std::string placeholder = "@SECRET@";
  text.replace(text.find(placeholder), placeholder.size(), kSecret);
  return text;
}

}  // namespace

Device AttackDevice() {
  Device d;
  d.File("/etc/config", "hw = testhw\n");
  for (const char* dir :
       {"/home/pi", "/home/pi/.setup", "/home/pi/.setup/cfg", "/home/pi/.setup/cfg/home",
        "/home/pi/.setup/cfg/home/pi", "/home/pi/printer", "/home/pi/printer_data"}) {
    d.Dir(dir, 0755, 1000, 1000);
  }
  d.File("/home/pi/.setup/cfg/home/pi/printer.cfg", "[printer]\nkinematics: corexy\n", 0644, 1000,
         1000);
  // Its text differs from the template's printer.cfg above (cartesian here, corexy there), so the
  // content tells which of the two a file came from.
  d.File("/home/pi/printer.cfg", "[printer]\nkinematics: cartesian\n", 0644);
  d.Dir("/home/pi/printer_hw/.git");
  d.Dir("/home/pi/.octoprint", 0700, 1000, 1000);
  d.File("/home/pi/.octoprint/config.yaml", "serial:\n  port: /dev/ttyACM0\n  baudrate: 250000\n",
         0600, 1000, 1000);
  d.HelperPre("#!/bin/bash\nexit 0\n");
  d.HelperPost("#!/bin/bash\nexit 0\n");
  return d;
}

void PlantVictims(Device& d, const std::string& plant) {
  // The newline ends a plant that has none of its own; otherwise its last command would run
  // together with victims_state.
  d.Setup(Functions() + plant + "\n" + kRecord);
  // The definitions are given again for the after hook. Running their first lines twice does no
  // harm: mkdir -p accepts the existing directory, and touch keeps the list of victims that the
  // setup wrote.
  d.After(Functions());
}

// victims_check returns 1 when it finds something, which would end a hook under set -e. The
// failure is dropped here because the printed lines carry the result to VictimFindings.
void CheckVictims(Device& d) { d.After("victims_check || true\n"); }

std::vector<std::string> VictimFindings(const RunResult& r) {
  std::vector<std::string> out;
  std::istringstream hooks(r.hook_output);
  for (std::string line; std::getline(hooks, line);) {
    // rfind from position 0 can match only at the start of the line, so a line that merely
    // mentions the prefix further on is not taken.
    if (line.rfind("victims: ", 0) == 0) out.push_back(line);
  }
  for (const std::string* text : {&r.stdout_text, &r.stderr_text}) {
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      // The whole line is kept behind the prefix, and a line is added once however often it holds
      // kSecret.
      if (line.find(kSecret) != std::string::npos) out.push_back("victims: in the log: " + line);
    }
  }
  return out;
}

}  // namespace testutil
