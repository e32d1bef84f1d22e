#!/usr/bin/env bash
# Runs every libFuzzer target for SECONDS each (default 600) and keeps what
# they found: the inputs that add coverage are merged into the corpora
# in the source tree (tests/*/corpus/<target>), to be committed. Any finding
# (crash, bad read or write, undefined behaviour, leak, hang) fails the run
# and names the input that shows it, which belongs in the corpus with its fix.
# A target with a dictionary (tests/<subsystem>/<target>.dict) is given it
# with -dict= (tests/native/fuzz-run.cmake).
# The targets are built with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer in $TVX_BUILD/fuzz; TVX_JOBS targets run at once
# (default: one per processor).
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
# Prints the usage text.
usage() {
  cat <<'USAGE'
Usage: bash scripts/fuzz.sh [SECONDS]

Builds the libFuzzer targets with clang under AddressSanitizer and
UndefinedBehaviorSanitizer, runs each for SECONDS (default 600), TVX_JOBS
at once, and merges the inputs that add coverage into tests/*/corpus.
USAGE
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
esac
source "$(dirname "$0")/env.sh"
seconds=${1:-600}
[[ $seconds =~ ^[1-9][0-9]*$ ]] || tvx_die "SECONDS must be a positive whole number, not '$seconds'"
bash "$TVX_ROOT/scripts/install-deps.sh" ||
  tvx_die "installing what the fuzz targets need failed (status $?, see above)"
clang=$(command -v clang++ || command -v clang++-14 || true)
[ -n "$clang" ] || tvx_die "no clang++ after install (bash $TVX_ROOT/scripts/install-deps.sh installs it)"
tvx_set_jobs

dir=$TVX_BUILD/fuzz
cmake -S "$TVX_ROOT/tests/native" -B "$dir" -DCMAKE_CXX_COMPILER="$clang" -DTVX_SOURCE_DIR="$TVX_ROOT" \
  -DTVX_NATIVE_FUZZ=ON -DTVX_FUZZ_SECONDS="$seconds" -DTVX_FUZZ_BUDGET=0 -DTVX_FUZZ_KEEP=ON >/dev/null ||
  tvx_die "configuring the fuzz build in $dir failed (see above)"
cmake --build "$dir" -j"$TVX_JOBS" >"$dir/build.log" 2>&1 || {
  tail -n 40 "$dir/build.log" >&2
  tvx_die "building the fuzz targets failed (see above; all of it in $dir/build.log)"
}

log=$dir/fuzz-run.log
echo "fuzz: running each target for $seconds s, $TVX_JOBS at once; output in $log"
status=0
ctest --test-dir "$dir" -j"$TVX_JOBS" --output-on-failure -V -L fuzz >"$log" 2>&1 || status=$?
grep -E '^[0-9]+: fuzz |FINDING' "$log" | sed 's/^[0-9]*: //' || true
[ $status -eq 0 ] ||
  tvx_die "ctest failed (status $status): see the findings above and in $log;" \
    "each target's own log is $dir/fuzzrun/<target>/fuzz.log"
echo "fuzz: no finding; the new seeds are merged into the corpora (git status shows them);" \
  "bash scripts/fuzz-coverage.sh tells what they reach"
