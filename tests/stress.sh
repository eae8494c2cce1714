#!/usr/bin/env bash
# Runs large files through zolt and checks every byte with cmp, reporting the
# time and peak memory (maximum resident set) of each run:
#
#   - 1 GiB of random bytes, of 0x00, of 0xFF, and random bytes ending in a
#     run of 0x00 or of 0xFF (25/32 of the file), through every mode with a
#     short count (c100, d100, a 20-digit count, d with a saved count), each
#     output compared with the same mode on the same bytes read from a pipe,
#     which holds the whole number in memory and does the arithmetic there;
#     cat's time on the file beside them; then c100 and d100 round-trip;
#   - a sparse file of 1.5 GiB that is one hole, with c5 and d5, against the
#     bytes worked out by hand (FF ... FF FB and 00 ... 00 05), beside cat;
#   - 64 MiB of random bytes, of 0x00 and of 0xFF with c then d;
#   - c alone then d alone on 1.5 GiB and 3 GiB files, random and all 0xFF
#     (STRESS_BIG lists other sizes), each count checked against its file by
#     tests/value_check.cpp, which computes both values modulo 2^61 - 1 and
#     10^18 in linear time and shares no code with zolt (itself checked
#     against Python's integers first), then the round trip by cmp;
#   - past memory: c alone then d alone on a random file of 4 GiB, each
#     under a memory cgroup of 512 MiB (STRESS_PAST and STRESS_PAST_LIMIT
#     set others), checked the same way; as root, with some 8.5 times the
#     file on disk;
#   - at each length boundary, the smallest and the largest file of that
#     length (all 0x00, all 0xFF) with c1 / d1, which cross into the shorter
#     length and back, and with c / d, and a random file of that length.
#
# Not part of CI: it needs about 4 GiB of disk and of memory for the short
# counts, and for the large conversions some 16 GiB of disk and several
# times the file's size in memory (a size that does not fit the memory
# available is reported as skipped); it takes some minutes.
#
#   tests/stress.sh [path to zolt, default build/zolt]
#
# The files go to a fresh directory under TMPDIR (default /tmp), removed at
# the end.  STRESS_SCALE=N divides the large sizes by N, for a quick run.
# Needs GNU time (/usr/bin/time, Debian package time) for the figures.
set -euo pipefail
export LC_ALL=C  # a decimal point in the seconds

root=$(cd "$(dirname "$0")/.." && pwd)
zolt=$(realpath "${1:-$root/build/zolt}")
scale=${STRESS_SCALE:-1}
large=$(((1 << 30) / scale))
medium=$(((64 << 20) / scale))
sparse=$((3 * large / 2))
big_sizes=${STRESS_BIG:-$((3 * large / 2)) $((3 * large))}

[[ -x $zolt ]] || { echo "no zolt binary at $zolt (build it first)" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time at /usr/bin/time (Debian: time)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/zolt-stress-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

# The independent check of the large conversions, built apart from zolt and
# checked first against Python's integers on small files at its chunk
# boundaries (7 bytes, 18 digits).
value_check=$work/value_check
"${CXX:-c++}" -O2 -std=c++20 -o "$value_check" "$root/tests/value_check.cpp"
python3 - "$value_check" <<'PY'
import random, subprocess, sys
sys.set_int_max_str_digits(0)
check = sys.argv[1]
random.seed(1)
for n in (0, 1, 6, 7, 8, 13, 14, 15, 300, 4097):
    for fill in (None, 0, 255):
        data = bytes(random.randrange(256) if fill is None else fill for _ in range(n))
        value = 0
        for b in data:
            value = value * 256 + b + 1
        want = f"{value % ((1 << 61) - 1)} {value % 10**18}"
        open("vc.bin", "wb").write(data)
        open("vc.txt", "w").write(f"x{value}\n" if value else "")
        for mode, path in (("bytes", "vc.bin"), ("digits", "vc.txt")):
            got = subprocess.check_output([check, mode, path], text=True).strip()
            if got != want:
                sys.exit(f"value_check {mode} wrong for {n} bytes: {got} against {want}")
PY
rm -f vc.bin vc.txt

need_kib=$((4 * large / 1024 + (1 << 20)))
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
echo "work directory $work: $((free_kib >> 20)) GiB free on disk, $((avail_kib >> 20)) GiB of memory available"
if ((free_kib < need_kib || avail_kib < need_kib)); then
  echo "needs $((need_kib >> 20)) GiB of both; lower the sizes with STRESS_SCALE" >&2
  exit 1
fi

printf '%-36s %-22s %11s %11s %8s %6s %9s\n' case run "bytes in" "bytes out" seconds "x cat" "peak MiB"
failures=0
seconds=0 kib=0 cat_seconds=

# clocked OUT COMMAND...: runs COMMAND with its standard output on OUT and
# sets seconds (wall) and kib (peak memory); fails as COMMAND does.
clocked() {
  local out=$1 start=$EPOCHREALTIME
  shift
  /usr/bin/time -o time.txt -f '%M' "$@" >"$out" 2>stderr.txt || return 1
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  kib=$(<time.txt)
}

# row LABEL RUN IN OUT: the figures of the last run, and its time over cat's
# on the same file.
row() {
  local ratio=-
  if [[ -n $cat_seconds && $2 != cat ]]; then
    ratio=$(awk -v a="$seconds" -v b="$cat_seconds" 'BEGIN { printf "%.2f", a / b }')
  fi
  printf '%-36s %-22s %11s %11s %8s %6s %9s\n' "$1" "$2" "$(stat -c %s "$3")" "$(stat -c %s "$4")" "$seconds" \
    "$ratio" "$((kib / 1024))"
}

# timed LABEL ARGS...: one timed run of zolt, which must succeed.
timed() {
  local label=$1
  shift
  if ! clocked stdout.txt "$zolt" "$@"; then
    echo "FAILED: zolt $* ($label)" >&2
    cat stdout.txt stderr.txt >&2
    exit 1
  fi
  row "$label" "$1" "$2" "$3"
}

# timed_cat LABEL FILE: cat's time on FILE, the floor of the short counts.
timed_cat() {
  clocked cat.out cat "$2" || { echo "FAILED: cat $2" >&2; exit 1; }
  cat_seconds=$seconds
  row "$1" cat "$2" cat.out
  rm -f cat.out
}

# same FILE EXPECTED LABEL: byte identity, or a failure noted.
same() {
  if cmp -s "$1" "$2"; then return; fi
  echo "MISMATCH ($3): $1 differs from $2" >&2
  failures=$((failures + 1))
}

# make FILE KIND BYTES: random, zeros (0x00) or ones (0xFF), or random
# bytes ending in zeros or ones (random+zeros, random+ones) for 25/32 of them.
make_file() {
  case $2 in
    random) head -c "$3" /dev/urandom >"$1" ;;
    zeros) head -c "$3" /dev/zero >"$1" ;;
    ones) head -c "$3" /dev/zero | tr '\0' '\377' >"$1" ;;
    random+*)
      local run=$(($3 * 25 / 32))
      make_file "$1" random $(($3 - run))
      make_file "$1.run" "${2#random+}" "$run"
      cat "$1.run" >>"$1"
      rm "$1.run"
      ;;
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

# Every short count, against the whole number in memory: the same mode on
# the same bytes from a pipe, which is read whole.
count20=12345678901234567890
printf 4294967296 >zolt.count
for kind in random zeros ones random+zeros random+ones; do
  make_file in "$kind" "$large"
  timed_cat "$kind $large B" in
  for word in c100 d100 "c$count20" "d$count20" d; do
    timed "$kind $large B" "$word" in out
    if ! cat in | "$zolt" "$word" /dev/stdin whole >/dev/null; then
      echo "FAILED: zolt $word on $kind $large B from a pipe" >&2
      exit 1
    fi
    same out whole "$kind $large B, $word, against the whole number"
    rm -f out whole
  done
  cat_seconds=
  round_trip "$kind $large B, c100/d100" in c100 d100
  rm -f in
done
rm -f zolt.count

# A sparse file that is one hole: a borrow runs through all of it, unread.
truncate -s "$sparse" in
timed_cat "hole of $sparse B" in
timed "hole of $sparse B" c5 in out
same out <(head -c $((sparse - 2)) /dev/zero | tr '\0' '\377' && printf '\373') "hole of $sparse B, c5"
timed "hole of $sparse B" d5 in out
same out <(head -c $((sparse - 1)) /dev/zero && printf '\005') "hole of $sparse B, d5"
cat_seconds=
rm -f in out

for kind in random zeros ones; do
  make_file in "$kind" "$medium"
  round_trip "$kind $medium B, c/d" in c d
  rm -f in zolt.count
done

# c alone and d alone at sizes past a gigabyte: the count against the file
# by the independent residues, then the round trip byte for byte.
for size in $big_sizes; do
  for kind in random ones; do
    label="$kind $size B, c/d"
    avail_kib=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
    # About 4 times the file in memory, 5 on disk (the file, its count of
    # 2.41 digits a byte, the file back).
    if ((avail_kib < size / 1024 * 4 || free_kib < size / 1024 * 5)); then
      echo "SKIPPED: $label needs about $((size * 4 >> 20)) MiB of memory and $((size * 5 >> 20)) MiB of disk"
      continue
    fi
    make_file in "$kind" "$size"
    want=$("$value_check" bytes in)
    timed "$label" c in empty
    got=$("$value_check" digits zolt.count)
    if [[ $got != "$want" ]]; then
      echo "MISMATCH ($label): the count's residues $got, the file's $want" >&2
      failures=$((failures + 1))
    fi
    timed "$label" d empty back
    same back in "$label"
    rm -f in empty back zolt.count
  done
done

# Past memory: c alone then d alone on a random file 8 times the memory
# cgroup they run in (4 GiB under 512 MiB; STRESS_PAST sets the file's
# size in bytes, STRESS_PAST_LIMIT the cgroup's, 1/8 of it unless set, 64
# MiB at least),
# each run in a cgroup of its own (v1 or v2, as root), the count checked by
# the independent residues and the round trip by cmp.  The runs spill:
# their trees stream through a file without a name in TMPDIR (or /tmp),
# about 3.4 times the file at most beside the file, its count and the file
# back.
past=${STRESS_PAST:-$(((4 << 30) / scale))}
past_limit=${STRESS_PAST_LIMIT:-$((past / 8 > 64 << 20 ? past / 8 : 64 << 20))}

# in_cgroup LIMIT OUT COMMAND...: COMMAND in a memory cgroup of LIMIT
# bytes made for it, standard output on OUT; sets seconds and kib (the
# cgroup's peak).  Status 2 when no cgroup can be made here.
in_cgroup() {
  local limit=$1 out=$2 dir peak_file start=$EPOCHREALTIME status=0
  shift 2
  if [[ -d /sys/fs/cgroup/memory && -w /sys/fs/cgroup/memory ]]; then
    dir=/sys/fs/cgroup/memory/zolt-stress-$$
    mkdir "$dir" 2>/dev/null || return 2
    echo "$limit" >"$dir/memory.limit_in_bytes"
    peak_file=$dir/memory.max_usage_in_bytes
  elif [[ -f /sys/fs/cgroup/cgroup.controllers && -w /sys/fs/cgroup ]]; then
    dir=/sys/fs/cgroup/zolt-stress-$$
    mkdir "$dir" 2>/dev/null || return 2
    echo "$limit" >"$dir/memory.max" || { rmdir "$dir"; return 2; }
    peak_file=$dir/memory.peak
  else
    return 2
  fi
  (echo "$BASHPID" >"$dir/cgroup.procs" && exec "$@") >"$out" 2>stderr.txt || status=1
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  kib=$(($(cat "$peak_file" 2>/dev/null || echo 0) / 1024))
  rmdir "$dir" 2>/dev/null || { sleep 1; rmdir "$dir" || true; }
  return $status
}

label="random $past B in $((past_limit >> 20)) MiB, c/d"
free_kib=$(df -Pk . | awk 'NR == 2 { print $4 }')
if ((free_kib < past / 1024 * 17 / 2)); then
  echo "SKIPPED: $label needs about $((past * 17 / 2 >> 20)) MiB of disk"
else
  make_file in random "$past"
  want=$("$value_check" bytes in)
  : >empty
  cat_seconds=
  status=0
  in_cgroup "$past_limit" stdout.txt "$zolt" c in empty || status=$?
  if ((status == 2)); then
    echo "SKIPPED: $label needs a memory cgroup of its own (as root)"
  elif ((status != 0)); then
    echo "FAILED: zolt c in empty ($label)" >&2
    cat stdout.txt stderr.txt >&2
    exit 1
  else
    row "$label" c in empty
    got=$("$value_check" digits zolt.count)
    if [[ $got != "$want" ]]; then
      echo "MISMATCH ($label): the count's residues $got, the file's $want" >&2
      failures=$((failures + 1))
    fi
    if ! in_cgroup "$past_limit" stdout.txt "$zolt" d empty back; then
      echo "FAILED: zolt d empty back ($label)" >&2
      cat stdout.txt stderr.txt >&2
      exit 1
    fi
    row "$label" d empty back
    same back in "$label"
  fi
  rm -f in empty back zolt.count
fi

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
  echo "stress: $failures checks FAILED" >&2
  exit 1
fi
echo "stress: every output had every byte it should"
