#!/usr/bin/env bash
# Line coverage of the engine from the fuzz targets' corpora: builds the
# targets again with clang's source-based coverage, runs each once over its
# seed corpus and the inputs that a run of tests/fuzz/run.sh kept
# (RUNS/TARGET/corpus), and prints llvm-cov's line coverage of the files
# below and how often the product's cut past the longest transform ran.
#
#   tests/fuzz/run.sh 60 && tests/fuzz/coverage.sh [runs directory] [build directory]
#
# Defaults: build-fuzz/fuzz-runs and build-fuzz-coverage.  Needs clang's
# llvm-profdata and llvm-cov (Debian: llvm).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
runs=${1:-$root/build-fuzz/fuzz-runs}
build=$(mkdir -p "${2:-$root/build-fuzz-coverage}" && cd "${2:-$root/build-fuzz-coverage}" && pwd)

cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLT_FUZZ=ON -DZOLT_TESTS=OFF -DZOLT_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$build" --target fuzz -j"${FUZZ_BUILD_JOBS:-4}" >/dev/null

# target and seed corpus, as in run.sh.
targets=(
  "number_to_decimal number_to_decimal"
  "decimal_to_number decimal_to_number"
  "number_add arithmetic"
  "number_subtract arithmetic"
  "product product"
)
profiles="$build/profiles"
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
for entry in "${targets[@]}"; do
  read -r target seeds <<<"$entry"
  corpora=("$root/tests/fuzz/corpus/$seeds")
  [[ -d "$runs/$target/corpus" ]] && corpora+=("$runs/$target/corpus")
  LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$build/tests/fuzz/fuzz_$target" -runs=0 \
    -artifact_prefix="$profiles/" "${corpora[@]}" \
    >"$profiles/$target.log" 2>&1
  objects+=(-object "$build/tests/fuzz/fuzz_$target")
done
llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/all.profdata"

files=()
for f in tree/radix_stream tree/radix_digits product/ntt/ntt_product product/ntt/ntt_stream product/ntt/ntt_crt \
  tree/radix_levels; do
  files+=("$root/src/engine/$f.cpp")
done
# The first object is the binary; -object adds the others.
llvm-cov report "${objects[@]:1}" -instr-profile="$profiles/all.profdata" "${files[@]}"
# The cut: the pieces' products, and a Factor that keeps b for them.
llvm-cov show "${objects[@]:1}" -instr-profile="$profiles/all.profdata" "$root/src/engine/product/ntt/ntt_product.cpp" \
  | grep -E 'multiply\(r \+ i \+ j|s\.b = Block' | sed 's/^/cut: /'
