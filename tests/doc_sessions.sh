#!/usr/bin/env bash
# The sessions shown in the documentation are real: every "$ command" line of
# the README's console blocks, or of the manual page's .EX/.EE examples, is
# run in order in one scratch directory with the built zolt first on PATH,
# and what it prints must be what the page shows (the seconds aside).
#   doc_sessions.sh ZOLT_BINARY FILE
set -uo pipefail
zolt=$(realpath "$1") file=$(realpath "$2")

# The sessions as plain text: the blocks whose first line is a command.
sessions() {
  case $file in
    *.md) awk '/^```console$/ {on = 1; next} /^```$/ {on = 0} on' "$file" ;;
    *)
      awk '/^\.EX$/ {on = 1; first = 1; next} /^\.EE$/ {on = 0}
           on && first {keep = /^\$ /; first = 0} on && keep' "$file" |
        sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g'
      ;;
  esac
}

# Runs each command as the page shows it and writes the transcript.
replay() {
  local line status=0
  while IFS= read -r -u 3 line; do
    [[ $line == '$ '* ]] || continue
    printf '%s\n' "$line"
    (exit $status)
    eval "${line#\$ }" </dev/null 2>&1
    status=$?
  done 3<&0
}

timeless() { sed -E 's/ in [0-9]+\.[0-9]{2} seconds$/ in T seconds/'; }

expected=$(sessions)
if [[ $expected != '$ '* ]]; then
  echo "no session found in $file"
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
actual=$(cd "$scratch" && PATH="$(dirname "$zolt"):$PATH" replay <<<"$expected")
if ! diff -u --label "shown in $(basename "$file")" --label "run for real" \
    <(timeless <<<"$expected") <(timeless <<<"$actual"); then
  exit 1
fi
echo "$(grep -c '^\$ ' <<<"$expected") commands give the output shown in $(basename "$file")"
