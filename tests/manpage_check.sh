#!/usr/bin/env bash
# The manual page renders without a single warning, through groff directly
# and through man, and carries the project's version.
#   manpage_check.sh PAGE VERSION       exit 77: skipped, groff or man missing
set -uo pipefail
page=$1 version=$2

for tool in groff man; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

status=0
check() {  # check LABEL COMMAND...: fails on any output on standard error
  local warnings
  warnings=$("${@:2}" 2>&1 >/dev/null)
  if [[ $? -ne 0 || -n $warnings ]]; then
    echo "$1 complains:"
    echo "$warnings"
    status=1
  fi
}
check "groff -man -ww" groff -man -ww -z "$page"
for width in 80 60; do
  check "man -l at width $width" env MANWIDTH=$width LC_ALL=C.UTF-8 man --warnings=w -l "$page"
done
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
if [[ $rendered != *"ZOLT(1)"*"EXIT STATUS"* ]]; then
  echo "man -l does not show the page"
  status=1
fi
if ! grep -q "^\.TH ZOLT 1 [0-9-]* \"zolt $version\"" "$page"; then
  echo "the .TH line does not name version $version:"
  grep '^\.TH' "$page"
  status=1
fi
exit $status
