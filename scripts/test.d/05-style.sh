#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The tree's style, checked before anything is built: every C and C++ file
# (*.c, *.cc, *.h) as .clang-format lays it out (clang-format 14 would change
# nothing), and every shell script (*.sh, and every file whose first line
# starts a shell) clean under shellcheck. The files are those git tracks and
# the new ones it does not ignore. Each file that fails is named, with what
# is wrong; any one fails the stage.
set -euo pipefail
cd "$ROOT"
clang_format=${CLANG_FORMAT:-clang-format-14}

if ! files=$(git ls-files --cached --others --exclude-standard); then
  echo "05-style: $ROOT is not a git work tree: no list of its files" >&2
  exit 1
fi
sources=() scripts=()
while IFS= read -r f; do
  if [ ! -f "$f" ] || [ -L "$f" ]; then continue; fi
  case $f in
    *.c | *.cc | *.h) sources+=("$f") && continue ;;
    *.sh) scripts+=("$f") && continue ;;
  esac
  first=$(head -c 128 "$f" | head -n 1 | tr -d '\0')
  if [[ $first =~ ^#!(/usr)?/bin/(env\ +)?(ba|da|k)?sh([[:space:]]|$) ]]; then scripts+=("$f"); fi
done <<<"$files"

failed=0
misformatted=0
for f in "${sources[@]}"; do
  if ! "$clang_format" --dry-run --Werror "$f" >/dev/null 2>&1; then
    misformatted=$((misformatted + 1))
    echo "--- $f is not formatted as .clang-format says; $clang_format -i $f gives:"
    diff -u "$f" <("$clang_format" "$f") | head -n 40 || true
  fi
done
echo "05-style: clang-format: ${#sources[@]} C/C++ files, $misformatted not formatted"
[ "$misformatted" -eq 0 ] || failed=1

if shellcheck "${scripts[@]}"; then
  echo "05-style: shellcheck: ${#scripts[@]} shell scripts, clean"
else
  echo "05-style: shellcheck: ${#scripts[@]} shell scripts, findings above"
  failed=1
fi
exit "$failed"
