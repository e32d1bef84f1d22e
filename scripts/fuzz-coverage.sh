#!/usr/bin/env bash
# Prints what the fuzz targets' corpora reach of the product's files: every
# target is built with clang's source coverage (in $TVX_BUILD/fuzz-coverage),
# every input of its corpus (tests/*/corpus/<target>, or of DIR/<target>
# when given) is run once, and llvm-cov reports the lines and branches of
# each product file that the target builds. After `bash scripts/fuzz.sh
# SECONDS`, which merges what a run found into the corpora, this tells what
# that run reached.
#
#   bash scripts/fuzz-coverage.sh [DIR]
set -euo pipefail
# Prints the usage text.
usage() {
  cat <<'USAGE'
Usage: bash scripts/fuzz-coverage.sh [DIR]

Builds the fuzz targets with clang's source coverage, runs every input of
their corpora (tests/*/corpus/<target>, or DIR/<target>) once and prints
the lines and branches of each product file a target reaches. TVX_JOBS
sets the build jobs.
USAGE
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  -*) usage >&2; echo "fuzz-coverage.sh: unknown option $1" >&2; exit 2 ;;
esac
source "$(dirname "$0")/env.sh"
corpora=${1:-}
clang=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$clang" ] || tvx_die "no clang++ (bash $TVX_ROOT/scripts/install-deps.sh installs it)"
profdata=$(command -v llvm-profdata || command -v llvm-profdata-14 || true)
cov=$(command -v llvm-cov || command -v llvm-cov-14 || true)
[ -n "$profdata" ] && [ -n "$cov" ] ||
  tvx_die "no llvm-profdata or llvm-cov (the Debian package llvm; bash $TVX_ROOT/scripts/install-deps.sh)"
tvx_set_jobs

dir=$TVX_BUILD/fuzz-coverage
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$TVX_ROOT/tests/native" -B "$dir" -DCMAKE_CXX_COMPILER="$clang" -DTVX_SOURCE_DIR="$TVX_ROOT" \
  -DTVX_NATIVE_FUZZ=ON -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate \
  >/dev/null || tvx_die "configuring the coverage build in $dir failed (see above)"
cmake --build "$dir" -j"$TVX_JOBS" >"$dir/build.log" 2>&1 || {
  tail -n 40 "$dir/build.log" >&2
  tvx_die "building the coverage targets failed (see above; all of it in $dir/build.log)"
}

printf '%-20s %-30s %15s %15s\n' target file lines branches
for fuzzer in "$dir"/*_fuzz; do
  name=$(basename "$fuzzer")
  if [ -n "$corpora" ]; then
    corpus=$corpora/$name
  else
    corpus=$(ls -d "$TVX_ROOT"/tests/*/corpus/"$name" 2>/dev/null | head -n 1)
  fi
  [ -d "$corpus" ] || tvx_die "no corpus for $name (looked for ${corpus:-tests/*/corpus/$name})"
  rm -f "$dir/$name".prof*
  # Each input once; a finding is not this script's business (fuzz.sh's is).
  LLVM_PROFILE_FILE=$dir/$name.profraw ASAN_OPTIONS=detect_leaks=0 \
    "$fuzzer" -runs=0 "$corpus" >"$dir/$name.log" 2>&1 ||
    tvx_die "$name stopped on an input of $corpus (see $dir/$name.log)"
  "$profdata" merge -o "$dir/$name.profdata" "$dir/$name.profraw"
  # Columns of a file's row: regions, missed, cover, functions, missed,
  # executed, lines, missed, cover, branches, missed, cover.
  "$cov" report "$fuzzer" -instr-profile="$dir/$name.profdata" 2>/dev/null |
    awk -v root="$TVX_ROOT/" -v t="$name" '
      NF == 13 && $1 !~ /^(tests\/|TOTAL|Filename)/ && $1 !~ /^-/ {
        file = $1; sub(root, "", file)
        if (file ~ /^tests\// || $8 == 0) next
        printf "%-20s %-30s %7d/%-7d %7d/%-7d\n", t, file, $8 - $9, $8, $11 - $12, $11
      }'
done
