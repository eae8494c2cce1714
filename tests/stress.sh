#!/usr/bin/env bash
# Round-trips large files through zolt and checks every byte with cmp,
# reporting the time and peak memory (maximum resident set) of each run:
#
#   - 1 GiB of random bytes, of 0x00 and of 0xFF with c100 then d100;
#   - 64 MiB of random bytes, of 0x00 and of 0xFF with c then d;
#   - at each length boundary, the smallest and the largest file of that
#     length (all 0x00, all 0xFF) with c1 / d1, which cross into the shorter
#     length and back, and with c / d, and a random file of that length.
#
# Not part of CI: it needs about 4 GiB of disk and of memory and takes some
# minutes (the 64 MiB conversions are the bulk of it).
#
#   tests/stress.sh [path to zolt, default build/zolt]
#
# The files go to a fresh directory under TMPDIR (default /tmp), removed at
# the end.  STRESS_SCALE=N divides the two large sizes by N, for a quick run.
# Needs GNU time (/usr/bin/time, Debian package time) for the figures.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
zolt=$(realpath "${1:-$root/build/zolt}")
scale=${STRESS_SCALE:-1}
large=$(((1 << 30) / scale))
medium=$(((64 << 20) / scale))

[[ -x $zolt ]] || { echo "no zolt binary at $zolt (build it first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time at /usr/bin/time (Debian: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-stress-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

need_kib=$((4 * large / 1024 + (1 << 20)))
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
echo "work directory $work: $((free_kib >> 20)) GiB free on disk, $((avail_kib >> 20)) GiB of memory available"
if ((free_kib < need_kib || avail_kib < need_kib)); then
  echo "needs $((need_kib >> 20)) GiB of both; lower the sizes with STRESS_SCALE" >&2
  exit 1
fi

printf '%-34s %-6s %12s %12s %9s %10s\n' case run "bytes in" "bytes out" seconds "peak MiB"
failures=0

# zolt ARGS...: one timed run, which must succeed, with its figures printed.
timed() {
  local label=$1
  shift
  if ! /usr/bin/time -o time.txt -f '%e %M' "$zolt" "$@" >stdout.txt 2>stderr.txt; then
    echo "FAILED: zolt $* ($label)" >&2
    cat stdout.txt stderr.txt >&2
    exit 1
  fi
  local seconds kib
  read -r seconds kib <time.txt
  printf '%-34s %-6s %12s %12s %9s %10s\n' "$label" "$1" "$(stat -c %s "$2")" "$(stat -c %s "$3")" \
    "$seconds" "$((kib / 1024))"
}

# same FILE EXPECTED LABEL: byte identity, or a failure noted.
same() {
  if cmp -s "$1" "$2"; then return; fi
  echo "MISMATCH ($3): $1 differs from $2" >&2
  failures=$((failures + 1))
}

# make FILE KIND BYTES: random, zeros (0x00) or ones (0xFF).
make_file() {
  case $2 in
    random) head -c "$3" /dev/urandom >"$1" ;;
    zeros) head -c "$3" /dev/zero >"$1" ;;
    ones) head -c "$3" /dev/zero | tr '\0' '\377' >"$1" ;;
  esac
}

# round_trip LABEL FILE DOWN UP: FILE through DOWN (c100, c, c1) and back
# through UP, byte for byte.
round_trip() {
  local label=$1 file=$2
  timed "$label" "$3" "$file" down
  timed "$label" "$4" down back
  same back "$file" "$label"
  rm -f down back
}

for kind in random zeros ones; do
  make_file in "$kind" "$large"
  round_trip "$kind $large B, c100/d100" in c100 d100
  rm -f in
done

for kind in random zeros ones; do
  make_file in "$kind" "$medium"
  round_trip "$kind $medium B, c/d" in c d
  rm -f in zolt.count
done

# The lengths where the number of bytes, of 64-bit limbs or of read chunks
# changes, up to the large size.
for n in 1 2 7 8 9 15 16 17 255 256 257 4095 4096 4097 65535 65536 65537 \
  1048575 1048576 1048577 $((medium - 1)) "$medium" $((medium + 1)); do
  make_file zeros zeros "$n"
  make_file ones ones $((n - 1))
  # The smallest file of n bytes is one more than the largest of n - 1.
  "$zolt" c1 zeros shorter >/dev/null
  same shorter ones "00 x $n minus 1"
  "$zolt" d1 ones longer >/dev/null
  same longer zeros "FF x $((n - 1)) plus 1"
  if ((n <= 1048577)); then
    make_file ones ones "$n"
    make_file random random "$n"
    for kind in zeros ones random; do
      "$zolt" c "$kind" down >/dev/null
      "$zolt" d down back >/dev/null
      same back "$kind" "$kind $n B, c/d"
    done
  fi
  rm -f zeros ones random shorter longer down back zolt.count
done
echo "length boundaries: 00 x n - 1 = FF x (n - 1) and back at every length above; c/d up to 1048577 B"

if ((failures)); then
  echo "stress: $failures round trips FAILED" >&2
  exit 1
fi
echo "stress: every round trip gave back every byte"
