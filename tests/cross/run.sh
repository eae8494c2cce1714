#!/usr/bin/env bash
# The same bytes give the same numbers on every processor: zolt and the
# numbers' and the engine's tests cross-built with Debian's compilers for
# s390x (big-endian) and arm64, against each target's own GMP, and run under
# qemu-user, every process on one CPU:
#   - the tests that run on one thread (the others are listed, with why);
#   - round trips compared byte for byte with this host's zolt: c alone's
#     count, d alone's file from this host's count, cN and dN with a
#     20-digit N (the outputs, the counts, the statuses and the messages, the
#     seconds aside), on files across the word, leaf and transform
#     boundaries;
#   - that zolt started no thread there (qemu's own trace of every run).
# And a 32-bit target (armhf) stops at configure, with its one line.
#
#   tests/cross/run.sh HOST_ZOLT [WORK_DIR]
#
# HOST_ZOLT is this host's build of the same tree (build/zolt).  WORK_DIR
# (default build-cross) holds the targets' GMP, GoogleTest and builds, kept
# for the next run.  The compilers and qemu come with
# `scripts/install-dependencies --ci`; each target's GMP packages are
# fetched with apt-get into WORK_DIR, the machine's own package state
# untouched.  CROSS_JOBS caps the processes at once (default: one per CPU
# this process may use).  Exit status 1 on any difference or failure.
set -euo pipefail
trap 'echo "tests/cross/run.sh: stopped by a failed command at line $LINENO" >&2' ERR

root=$(cd "$(dirname "$0")/../.." && pwd)
me=tests/cross/run.sh
(($# >= 1 && $# <= 2)) || { echo "usage: $me HOST_ZOLT [WORK_DIR]" >&2; exit 2; }
host_zolt=$(realpath "$1")
[[ -x $host_zolt ]] || { echo "$me: $1 is not an executable" >&2; exit 2; }
host_tests=$(dirname "$host_zolt")/tests
work=$(mkdir -p "${2:-$root/build-cross}" && cd "${2:-$root/build-cross}" && pwd)
started=$SECONDS
phase_started=$SECONDS
phase() {
  echo "cross: $1 ($((SECONDS - phase_started)) s)"
  phase_started=$SECONDS
}

# Debian architecture, GNU triple, qemu's name for it.
targets=("s390x s390x-linux-gnu s390x" "arm64 aarch64-linux-gnu aarch64")
thirty_two="armhf arm-linux-gnueabihf"

missing=()
for entry in "${targets[@]}" "$thirty_two"; do
  read -r _ triple q <<<"$entry"
  command -v "$triple-g++" >/dev/null || missing+=("$triple-g++")
  [[ -z ${q:-} ]] || command -v "qemu-$q-static" >/dev/null || missing+=("qemu-$q-static")
done
for tool in taskset strace xargs apt-get dpkg-deb readelf python3 cmake; do command -v "$tool" >/dev/null || missing+=("$tool"); done
if ((${#missing[@]})); then
  echo "$me: missing ${missing[*]}: scripts/install-dependencies --ci installs them" >&2
  exit 1
fi

# The CPUs this process may use: each emulated process is pinned to one of
# them, so that zolt and the tests count one CPU.
cpus=()
while read -r range; do
  if [[ $range == *-* ]]; then
    for ((c = ${range%-*}; c <= ${range#*-}; ++c)); do cpus+=("$c"); done
  else
    cpus+=("$range")
  fi
done < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n')
slots=${CROSS_JOBS:-${#cpus[@]}}
((slots <= ${#cpus[@]})) || slots=${#cpus[@]}

# ---------------------------------------------------------------------------
# Each target's GMP from Debian's packages, unpacked into a sysroot.  The
# package lists and downloads stay in WORK_DIR/apt: neither dpkg's
# architectures nor the machine's lists change, and a target's libc6 that
# lags the host's (as with multiarch) cannot stand in the way.
sysroots() {
  local apt=$work/apt arches=() opts arch entry
  for entry in "${targets[@]}" "$thirty_two"; do
    read -r arch _ <<<"$entry"
    [[ -f $work/sysroot-$arch/done ]] || arches+=("$arch")
  done
  ((${#arches[@]})) || return 0
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
  opts=(-q -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "APT::Sandbox::User=root")
  for arch in "${arches[@]}"; do opts+=(-o "APT::Architectures::=$arch"); done
  apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 || { cat "$apt/update.log" >&2; return 1; }
  for arch in "${arches[@]}"; do
    rm -rf "$work/sysroot-$arch" "$apt/debs"/*_"$arch".deb
    (cd "$apt/debs" && apt-get "${opts[@]}" download "libgmp10:$arch" "libgmp-dev:$arch") >"$apt/download.log" 2>&1 ||
      { cat "$apt/download.log" >&2; return 1; }
    for deb in "$apt/debs"/*_"$arch".deb; do dpkg-deb -x "$deb" "$work/sysroot-$arch"; done
    touch "$work/sysroot-$arch/done"
  done
}

# A CMake toolchain file for one target: its compilers, its sysroot and
# GoogleTest.
toolchain() {
  local arch=$1 triple=$2 sysroot=$work/sysroot-$1
  cat >"$work/toolchain-$arch.cmake" <<EOF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${triple%%-*})
set(CMAKE_C_COMPILER $triple-gcc)
set(CMAKE_CXX_COMPILER $triple-g++)
# gmp.h is in the multiarch directory, which gmp.pc does not name.  GCC 12
# warns of an overlap in std::string's operator+ where s390x's inlining
# meets it (its bug 105651, a false positive): a warning, not an error.
set(CMAKE_CXX_FLAGS "-isystem $sysroot/usr/include/$triple -Wno-error=restrict" CACHE STRING "" FORCE)
set(CMAKE_FIND_ROOT_PATH $sysroot $work/gtest-$arch /usr/$triple)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} $sysroot/usr/lib/$triple/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} $sysroot)
EOF
}

# GoogleTest for the target, from the sources libgtest-dev ships; then zolt
# and the tests run here.  The tests are listed below, under the emulator,
# not while they are built.
build_target() {
  local arch=$1 triple=$2 jobs=$3 gtest=$work/gtest-$1 build=$work/build-$1
  toolchain "$arch" "$triple"
  if [[ ! -f $gtest/done ]]; then
    rm -rf "$gtest" "$work/gtest-build-$arch"
    cmake -S /usr/src/googletest -B "$work/gtest-build-$arch" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain-$arch.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest"
    cmake --build "$work/gtest-build-$arch" -j"$jobs"
    cmake --install "$work/gtest-build-$arch"
    touch "$gtest/done"
  fi
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain-$arch.cmake" -DZOLT_BENCH=OFF \
    -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
  cmake --build "$build" -j"$jobs" --target zolt "${emulated_tests[@]}"
}

# A 32-bit target stops at configure, with its one line.
check_thirty_two() {
  local arch triple log line
  read -r arch triple <<<"$thirty_two"
  toolchain "$arch" "$triple"
  log=$work/configure-$arch.log
  rm -rf "$work/build-$arch"
  if cmake -S "$root" -B "$work/build-$arch" -DCMAKE_TOOLCHAIN_FILE="$work/toolchain-$arch.cmake" -DZOLT_TESTS=OFF \
    -DZOLT_BENCH=OFF >"$log" 2>&1; then
    echo "cross: $arch (32-bit): configure went on" >&2
    return 1
  fi
  # The message, one line after CMake's own and then a blank one.
  local expected="zolt builds for 64-bit processors only (64-bit pointers and GMP limbs)." after
  mapfile -t after < <(grep -A2 '^CMake Error at CMakeLists.txt' "$log" | tail -n +2)
  if [[ ${after[0]-} != "  $expected" || -n ${after[1]-} ]]; then
    echo "cross: $arch (32-bit): configure failed, but not with its one line:" >&2
    cat "$log" >&2
    return 1
  fi
  line=${after[0]#  }
  echo "cross: $arch (32-bit): configure stops: $line"
}

# ---------------------------------------------------------------------------
# The test binaries run under the emulator, and their tests left out there.
# (Not radix_test: of its tests only two start no thread, one that takes a
# minute there, as zolt's own trace checks the same, and one that needs
# several CPUs.)
emulated_tests=(byte_number_test ntt_product_test ntt_plan_test ntt_edges_test ntt_kernels_test ntt_stream_test
                radix_stream_test)
# The tests that start a thread (a conversion's team of more than one, the
# product's teams, a store's writers), which qemu-user has been seen to hang
# on, are left out there: each case is first run here, natively, on one CPU
# under strace, and those that clone are the ones left out (so a new test
# needs no list).  Each runs its arithmetic on one thread in the tests that
# are run, and in zolt's round trips.
# These take 45 to 70 s each under the emulator (about 40 times their time
# here): the long numbers against GMP and the streamed trees' cut products
# are the arithmetic that the round trips below run at up to 300 KB.
slow="ByteNumberDifferential.LongNumbersMatchGmp:Stream/Streams.*/products_cut"

# ---------------------------------------------------------------------------
# The round trips' files: random bytes (seeded), all FF and all 00, at sizes
# across a word (8 bytes), the single GMP call and the tree (2048 limbs,
# 16 KiB), the leaves and the transform products inside the tree (from 512
# limbs), up to 300 KB; the largest first, as it takes longest.
make_files() {
  mkdir -p "$work/files"
  python3 - "$work/files" <<'EOF'
import random, sys
cases = [("random", n) for n in (300000, 131072, 65543, 65536, 16385, 16384, 16383, 4097, 4096, 4095, 255,
                                 17, 16, 15, 9, 8, 7, 1, 0)]
cases += [("ff", n) for n in (65536, 16384, 4096, 16, 8)] + [("00", n) for n in (65536, 8)]
for kind, n in cases:
    data = random.Random(n).randbytes(n) if kind == "random" else bytes([0xFF if kind == "ff" else 0]) * n
    with open(f"{sys.argv[1]}/{kind}-{n}", "wb") as f:
        f.write(data)
    print(f"{kind}-{n}")
EOF
}

readonly N=98765432109876543210  # 20 digits, more than 2^64
modes=(c d "c$N" "d$N")

# `round_trip DIR NAME COMMAND...`: the four modes on the file NAME, run by
# COMMAND (zolt, or qemu and zolt), in DIR/NAME/MODE/: the output, the count,
# the status and the messages with the seconds masked.  d alone reads this
# host's count of the file.  The input is named alike everywhere, so that
# the messages can be compared.
round_trip() {
  local dir=$1 name=$2 m at status
  shift 2
  for m in "${modes[@]}"; do
    at=$dir/$name/$m
    rm -rf "$at" && mkdir -p "$at"
    if [[ $m == d ]]; then
      : >"$at/in"
      cp "$work/host/$name/c/zolt.count" "$at/zolt.count"
    else
      ln -s "$work/files/$name" "$at/in"
    fi
    status=0
    (cd "$at" && timeout 120 "$@" "$m" in out >stdout 2>stderr) || status=$?
    echo "$status" >"$at/status"
    sed -E 's/in [0-9]+\.[0-9]+ seconds/in S seconds/' "$at/stdout" >"$at/messages"
  done
}

# WORK_DIR/emulate-ARCH CPU COMMAND...: COMMAND, built for ARCH, under qemu
# pinned to CPU, its system calls traced into WORK_DIR/traces/PID.
emulators() {
  local entry arch triple q
  mkdir -p "$work/traces"
  for entry in "${targets[@]}"; do
    read -r arch triple q <<<"$entry"
    cat >"$work/emulate-$arch" <<EOF
#!/bin/sh
cpu=\$1
shift
exec taskset -c "\$cpu" qemu-$q-static -L /usr/$triple -E LD_LIBRARY_PATH=$work/sysroot-$arch/usr/lib/$triple \\
  -d strace -D "$work/traces/%d" "\$@"
EOF
    chmod +x "$work/emulate-$arch"
  done
}

# One job on CPU, `test ARCH BINARY TEST` or `round ARCH FILE`; its status
# in WORK_DIR/jobs/ID.status.
run_job() {
  local id=$1 cpu=$2 kind=$3 arch=$4 status=0
  case $kind in
    test)
      timeout 600 "$work/emulate-$arch" "$cpu" "$work/build-$arch/tests/$5" --gtest_filter="$6" \
        >"$work/jobs/$id.log" 2>&1 || status=$?
      ;;
    round)
      round_trip "$work/$arch" "$5" "$work/emulate-$arch" "$cpu" "$work/build-$arch/zolt" || status=$?
      ;;
  esac
  echo "$status" >"$work/jobs/$id.status"
}

# `classify`: every case of the emulated binaries, run here natively, each
# pinned to one CPU, under strace, into WORK_DIR/cases (BINARY CASE a line)
# and WORK_DIR/threaded (those of them that started a thread or process).
classify() {
  local t n bin case
  : >"$work/cases"
  for t in "${emulated_tests[@]}"; do
    [[ -x $host_tests/$t ]] || { echo "$me: $host_tests/$t is missing: build the host's tests first" >&2; return 1; }
    "$host_tests/$t" --gtest_list_tests | awk -v t="$t" '/^[^ ]/ {suite = $1} /^  / {print t, suite $1}' >>"$work/cases"
  done
  rm -rf "$work/classify" && mkdir -p "$work/classify"
  # One line a case: its number, the CPU it is pinned to, binary and case.
  # shellcheck disable=SC2016 # expanded by the inner shell
  awk -v cpus="${cpus[*]:0:slots}" 'BEGIN {k = split(cpus, c, " ")} {print NR, c[(NR - 1) % k + 1], $1, $2}' \
      "$work/cases" |
    xargs -P "$slots" -L 1 sh -c 'timeout 600 taskset -c "$4" strace -f -qq --seccomp-bpf \
        -e trace=clone,clone3,fork,vfork -o "$2/$3" "$1/$5" --gtest_filter="$6" >/dev/null 2>&1 || true' \
      sh-classify "$host_tests" "$work/classify"
  : >"$work/threaded"
  while read -r n bin case; do
    if grep -qE '(clone3?|v?fork)\(' "$work/classify/$n"; then echo "$bin $case" >>"$work/threaded"; fi
  done < <(awk '{print NR, $1, $2}' "$work/cases")
}

# ---------------------------------------------------------------------------
sysroots
phase "the targets' GMP"

# Both targets and the 32-bit configure at once, each with its share of the
# CPUs; the host's round trips meanwhile.
pids=()
for entry in "${targets[@]}"; do
  read -r arch triple _ <<<"$entry"
  build_target "$arch" "$triple" $(( (slots + 1) / 2 )) >"$work/build-$arch.log" 2>&1 &
  pids+=($!)
done
status=0
check_thirty_two >"$work/thirty-two" 2>&1 || status=1
classify
mapfile -t files < <(make_files)
for name in "${files[@]}"; do round_trip "$work/host" "$name" "$host_zolt"; done
for i in "${!targets[@]}"; do
  read -r arch _ <<<"${targets[$i]}"
  if ! wait "${pids[$i]}"; then
    echo "cross: $arch: the build failed:" >&2
    grep -E 'error|Error' "$work/build-$arch.log" | head -30 >&2
    exit 1
  fi
  readelf -h "$work/build-$arch/zolt" |
    awk -v a="$arch" -F': *' '/Machine:/{m=$2} /Data:/{d=$2} END{print "cross: " a ": zolt is " m ", " d}'
done
cat "$work/thirty-two"
phase "built for ${targets[*]%% *}; the 32-bit configure; the host's round trips and its tests on one CPU"

# The jobs, the tests first (the binaries of the longest ones first), each
# on a CPU of its own from the slots, the next one started as one ends.
rm -rf "$work/jobs" "$work/traces" && mkdir -p "$work/jobs"
emulators
# `among TEST PATTERNS`: whether the test's name matches one of the
# gtest filter's colon-separated patterns.
among() {
  local pattern
  local -a patterns
  IFS=: read -ra patterns <<<"$2"
  for pattern in "${patterns[@]}"; do
    # shellcheck disable=SC2053 # the pattern is a glob, as gtest's
    [[ $1 == $pattern ]] && return 0
  done
  return 1
}
jobs=()
declare -A left_threaded left_slow
for entry in "${targets[@]}"; do
  read -r arch _ <<<"$entry"
  left_threaded[$arch]=0 left_slow[$arch]=0
  while read -r t case; do
    if grep -qxF "$t $case" "$work/threaded"; then
      left_threaded[$arch]=$((left_threaded[$arch] + 1))
    elif among "$case" "$slow"; then
      left_slow[$arch]=$((left_slow[$arch] + 1))
    else
      jobs+=("test $arch $t $case")
    fi
  done <"$work/cases"
done
for name in "${files[@]}"; do
  for entry in "${targets[@]}"; do jobs+=("round ${entry%% *} $name"); done
done
free=("${cpus[@]:0:slots}")
declare -A cpu_of
for id in "${!jobs[@]}"; do
  if ((${#free[@]} == 0)); then
    wait -n -p done_pid || true
    free+=("${cpu_of[$done_pid]}")
    unset "cpu_of[$done_pid]"
  fi
  # shellcheck disable=SC2086 # a job is its words
  run_job "$id" "${free[0]}" ${jobs[$id]} &
  cpu_of[$!]=${free[0]}
  free=("${free[@]:1}")
done
wait

# What ran, and how it went.
for entry in "${targets[@]}"; do
  read -r arch _ <<<"$entry"
  passed=0 failed=0 skipped=0
  for id in "${!jobs[@]}"; do
    read -r kind a t case <<<"${jobs[$id]}"
    [[ $kind == test && $a == "$arch" ]] || continue
    if [[ $(cat "$work/jobs/$id.status") != 0 ]]; then
      failed=$((failed + 1))
      echo "cross: $arch: $t $case failed (status $(cat "$work/jobs/$id.status")):" >&2
      tail -20 "$work/jobs/$id.log" >&2
    elif grep -q '^\[       OK \]' "$work/jobs/$id.log"; then
      passed=$((passed + 1))
    else
      skipped=$((skipped + 1))  # by the test itself (GTEST_SKIP), as it would here on one CPU
    fi
  done
  ((failed == 0)) || status=1
  differ=0 compared=0
  for name in "${files[@]}"; do
    for m in "${modes[@]}"; do
      compared=$((compared + 1))
      same=1
      for f in out zolt.count status messages stderr; do
        [[ -e $work/host/$name/$m/$f || -e $work/$arch/$name/$m/$f ]] || continue
        if ! cmp -s "$work/host/$name/$m/$f" "$work/$arch/$name/$m/$f"; then
          echo "cross: $arch: $name, ${m/$N/N}: $f differs from the host's" >&2
          same=0
        fi
      done
      ((same)) || differ=$((differ + 1))
    done
  done
  ((differ == 0)) || status=1
  echo "cross: $arch: tests: $passed passed, $failed failed, $skipped skipped by themselves," \
       "${left_threaded[$arch]} left out as they start threads, ${left_slow[$arch]} for their time;" \
       "round trips: $((compared - differ)) of $compared identical to the host's (${modes[*]/$N/N} on ${#files[@]} files)"
done
# A thread or process started by zolt or a test shows in qemu's trace as a
# clone (a new thread's first calls may be written on the clone's line).
traces=$(find "$work/traces" -type f | wc -l)
clones=$(cat "$work/traces"/* | { grep -oE '[0-9]+ clone\(' || true; } | wc -l)
if ((clones == 0 && traces > 0)); then
  echo "cross: no thread started in the $traces processes under the emulator"
else
  echo "cross: $clones threads or processes started in the $traces processes under the emulator" >&2
  status=1
fi
echo "cross: left out under the emulator, as they start threads here on one CPU, which qemu-user has been seen to hang on:"
awk '{print $2}' "$work/threaded" | tr '\n' ' ' | fold -s -w 100 | sed 's/^/  /'
echo
echo "cross: and as they take 45 to 70 s each there (their arithmetic runs at length in the round trips):"
echo "  ${slow//:/ }"
echo "cross: and radix_test: all its tests start threads but OneThreadStartsNone (a minute there; zolt's trace"
echo "  above checks the same) and FollowsTheAffinityMask (which needs several CPUs)"
phase "tests and round trips under qemu on ${slots} CPUs"
echo "cross check: $((SECONDS - started)) s, $( ((status == 0)) && echo passed || echo FAILED)"
exit "$status"
