#!/usr/bin/env bash
# Line and branch coverage of the product's code by the test suite, per
# folder. Nothing is judged: the figures are there to be read.
#
#   bash scripts/coverage.sh [--build DIR] [--tests REGEX] [--jobs N] [--report-only] [--no-native]
#
# - The Windows tree is built again with GCC's coverage (-fprofile-arcs
#   -ftest-coverage, -O0)
#   in a build folder of its own (default build-coverage/), and its ctest
#   entries run under Wine. The Windows programs write their .gcda files at
#   exit to the absolute path of each object file; GCOV_PREFIX=Z: makes that
#   path a Z: path, so that every program, whatever its prefix and current
#   drive, writes into the build folder itself (without it a program whose
#   current drive is C: writes into its prefix's drive_c/, and an isolated
#   entry's prefix is gone after the run). The MinGW-w64 gcov then reads
#   them; a source built into several modules counts as covered where any
#   of them ran it.
# - The native tree (tests/native: the code without Windows headers) is
#   built with clang's source coverage and its tests run natively;
#   llvm-cov reports it.
# Entries left out of the Wine run by default: the second (Clang) tree, the
# native and fuzz trees (measured natively instead) and the set-up test.
# A failing entry is named and the figures are printed all the same; the
# exit status is then 1.
set -euo pipefail
source "$(dirname "$0")/env.sh"

usage() {
  cat <<EOF
Usage: bash scripts/coverage.sh [options]

Builds a coverage tree, runs the test suite under Wine and the native tests,
and prints the lines and branches of the product's code they reach, per
folder (gcov for the MinGW-w64 tree, llvm-cov for the native one).

  --build DIR     the coverage build folder (default: $TVX_ROOT/build-coverage)
  --tests REGEX   the ctest entries to run (default: all but clang_build,
                  clang_tests, native_sanitized, native_fuzz and setup)
  --jobs N        build jobs (default: TVX_JOBS, else one per processor);
                  ctest runs twice as many entries at once (at least eight)
  --report-only   report the data of the last run, build and run nothing
  --no-native     leave out the native tree and its llvm-cov figures
  --help          this text
EOF
}

dir=$TVX_ROOT/build-coverage tests= report_only=0 native=1
while [ $# -gt 0 ]; do
  case $1 in
    --build) [ $# -ge 2 ] || tvx_die "--build needs a folder"; dir=$2; shift 2 ;;
    --tests) [ $# -ge 2 ] || tvx_die "--tests needs a regular expression"; tests=$2; shift 2 ;;
    --jobs) [ $# -ge 2 ] || tvx_die "--jobs needs a number"; TVX_JOBS=$2; shift 2 ;;
    --report-only) report_only=1; shift ;;
    --no-native) native=0; shift ;;
    --help | -h) usage; exit 0 ;;
    *) usage >&2; echo "coverage.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
tvx_set_jobs
export TVX_JOBS
dir=$(mkdir -p "$dir" && cd "$dir" && pwd) || tvx_die "cannot make the build folder $dir"
gcov=$(command -v x86_64-w64-mingw32-gcov-posix || command -v x86_64-w64-mingw32-gcov || true)
[ -n "$gcov" ] || tvx_die "no x86_64-w64-mingw32-gcov (the MinGW-w64 GCC packages: bash $TVX_ROOT/scripts/install-deps.sh)"
status=0

if [ $report_only -eq 0 ]; then
  bash "$TVX_ROOT/scripts/install-deps.sh" ||
    tvx_die "installing what the build needs failed (status $?, see above): nothing was built"
  tvx_require_tools gtest
  echo "coverage: building the MinGW-w64 tree with --coverage in $dir (log: $dir/coverage-build.log)..."
  # The two options that --coverage stands for, so that a target can turn
  # them off after them (the benchmark's sleeper, which has no C runtime).
  flags="-fprofile-arcs -ftest-coverage -O0"
  TVX_BUILD=$dir tvx_configure -DBUILD_TESTING=ON -DCMAKE_BUILD_TYPE=Debug -DTVX_SPLIT_DEBUG=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fprofile-arcs -DCMAKE_SHARED_LINKER_FLAGS=-fprofile-arcs >"$dir/coverage-build.log" 2>&1 &&
    cmake --build "$dir" -j"$TVX_JOBS" >>"$dir/coverage-build.log" 2>&1 || {
      tail -n 40 "$dir/coverage-build.log" >&2
      tvx_die "the coverage build failed (log: $dir/coverage-build.log)"
    }
  find "$dir" -name '*.gcda' -delete
  at_once=$((TVX_JOBS * 2 > 8 ? TVX_JOBS * 2 : 8))
  selection=(-E '^(clang_build|clang_tests|native_sanitized|native_fuzz|setup)$')
  [ -z "$tests" ] || selection=(-R "$tests")
  echo "coverage: running the entries under Wine ($at_once at once; log: $dir/coverage-ctest.log)..."
  # The Windows programs' .gcda paths as Z: paths: the build folder itself.
  export GCOV_PREFIX=Z: GCOV_PREFIX_STRIP=0
  ctest --test-dir "$dir" "${selection[@]}" -j"$at_once" --timeout 900 >"$dir/coverage-ctest.log" 2>&1 || {
    status=1
    echo "coverage: some entries failed (their code counts only as far as they ran):" >&2
    sed -n '/The following tests FAILED/,$p' "$dir/coverage-ctest.log" >&2
  }
  unset GCOV_PREFIX GCOV_PREFIX_STRIP
  tvx_find_wine && WINEPREFIX=$dir/wineprefix "$TVX_WINESERVER" -k 2>/dev/null || true

  if [ $native -eq 1 ]; then
    clang=$(command -v clang++ || command -v clang++-14 || true)
    [ -n "$clang" ] || tvx_die "no clang++ for the native tree (bash $TVX_ROOT/scripts/install-deps.sh installs it)"
    echo "coverage: building and running the native tests with clang's source coverage..."
    ndir=$dir/native
    cmake -S "$TVX_ROOT/tests/native" -B "$ndir" -DCMAKE_CXX_COMPILER="$clang" -DTVX_SOURCE_DIR="$TVX_ROOT" \
      -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
      -DCMAKE_EXE_LINKER_FLAGS=-fprofile-instr-generate >"$ndir-build.log" 2>&1 &&
      cmake --build "$ndir" -j"$TVX_JOBS" >>"$ndir-build.log" 2>&1 || {
        tail -n 40 "$ndir-build.log" >&2
        tvx_die "the native coverage build failed (log: $ndir-build.log)"
      }
    rm -rf "$ndir/profiles"
    LLVM_PROFILE_FILE=$ndir/profiles/%p.profraw ctest --test-dir "$ndir" -j"$TVX_JOBS" >"$ndir-ctest.log" 2>&1 || {
      status=1
      echo "coverage: some native tests failed (log: $ndir-ctest.log)" >&2
    }
  fi
fi

# ---- Report -------------------------------------------------------------------

# The product's folders: what is shipped, not its tests or benchmarks.
product='^(frame|platform|store|identity|cpu|filesys|software|clients|mibstatus|contract|zqhstutl|mgmtapi|tools|resources)/'

echo
echo "Wine (MinGW-w64 GCC, gcov), every entry run: lines and branches taken at least once"
find "$dir" -name '*.gcda' -not -path '*/googletest/*' -not -path "$dir/native/*" -not -path "$dir/clang/*" \
  >"$dir/gcda.list"
[ -s "$dir/gcda.list" ] || tvx_die "no .gcda file in $dir: run without --report-only first"
python3 - "$gcov" "$TVX_ROOT" "$product" "$dir/gcda.list" <<'PY'
import json, os, re, subprocess, sys
gcov, root, product, listing = sys.argv[1], sys.argv[2], re.compile(sys.argv[3]), sys.argv[4]
lines, branches = {}, {}  # file -> {line: hit}, file -> {(line, i): hit}
for gcda in open(listing).read().split():
    run = subprocess.run([gcov, "-b", "-j", "-t", "-o", os.path.dirname(gcda), gcda],
                         capture_output=True, text=True, cwd=os.path.dirname(gcda))
    for text in run.stdout.splitlines():
        if not text.startswith("{"):
            continue
        doc = json.loads(text)
        cwd = doc.get("current_working_directory", "")
        for f in doc.get("files", []):
            path = os.path.normpath(os.path.join(cwd, f["file"]))
            rel = os.path.relpath(path, root)
            if not product.match(rel):
                continue
            fl, fb = lines.setdefault(rel, {}), branches.setdefault(rel, {})
            for ln in f.get("lines", []):
                n = ln["line_number"]
                fl[n] = fl.get(n, False) or ln["count"] > 0
                for i, b in enumerate(ln.get("branches", [])):
                    if b.get("throw"):
                        continue
                    fb[(n, i)] = fb.get((n, i), False) or b["count"] > 0
folders = {}
for rel in lines:
    d = folders.setdefault(rel.split("/")[0] + "/", [0, 0, 0, 0])
    d[0] += sum(lines[rel].values()); d[1] += len(lines[rel])
    d[2] += sum(branches[rel].values()); d[3] += len(branches[rel])
def pct(a, b):
    return "%5.1f %%" % (100.0 * a / b) if b else "    -  "
print("%-12s %15s %9s %15s %9s" % ("folder", "lines", "", "branches", ""))
total = [0, 0, 0, 0]
for name in sorted(folders):
    d = folders[name]
    total = [t + x for t, x in zip(total, d)]
    print("%-12s %7d/%-7d %9s %7d/%-7d %9s" % (name, d[0], d[1], pct(d[0], d[1]), d[2], d[3], pct(d[2], d[3])))
print("%-12s %7d/%-7d %9s %7d/%-7d %9s" % ("product", total[0], total[1], pct(total[0], total[1]),
                                             total[2], total[3], pct(total[2], total[3])))
PY

if [ $native -eq 1 ] && [ -d "$dir/native/profiles" ]; then
  profdata=$(command -v llvm-profdata || command -v llvm-profdata-14 || true)
  cov=$(command -v llvm-cov || command -v llvm-cov-14 || true)
  [ -n "$profdata" ] && [ -n "$cov" ] ||
    tvx_die "no llvm-profdata or llvm-cov (the Debian package llvm; bash $TVX_ROOT/scripts/install-deps.sh)"
  ndir=$dir/native
  "$profdata" merge -o "$ndir/tests.profdata" "$ndir"/profiles/*.profraw
  objects=()
  for program in $(ctest --test-dir "$ndir" --show-only=json-v1 2>/dev/null |
      python3 -c 'import json,sys; print("\n".join(sorted({t["command"][0] for t in json.load(sys.stdin)["tests"] if t.get("command")})))'); do
    [ ${#objects[@]} -eq 0 ] && objects+=("$program") || objects+=(-object "$program")
  done
  echo
  echo "native (clang, llvm-cov), the tests of tests/native: lines and branches"
  # Columns of a file's row: regions, missed, cover, functions, missed,
  # executed, lines, missed, cover, branches, missed, cover.
  "$cov" report "${objects[@]}" -instr-profile="$ndir/tests.profdata" 2>/dev/null |
    awk -v root="$TVX_ROOT/" -v product="$product" '
      NF == 13 && $1 !~ /^(TOTAL|Filename|-)/ {
        file = $1; sub(root, "", file)
        if (file !~ product) next
        split(file, part, "/"); d = part[1] "/"
        lh[d] += $8 - $9; lt[d] += $8; bh[d] += $11 - $12; bt[d] += $11; seen[d] = 1
      }
      function pct(a, b) { return b ? sprintf("%5.1f %%", 100 * a / b) : "    -  " }
      END {
        printf "%-12s %15s %9s %15s %9s\n", "folder", "lines", "", "branches", ""
        n = 0; for (d in seen) names[++n] = d
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (names[j] < names[i]) { t = names[i]; names[i] = names[j]; names[j] = t }
        for (i = 1; i <= n; i++) {
          d = names[i]; L += lh[d]; LT += lt[d]; B += bh[d]; BT += bt[d]
          printf "%-12s %7d/%-7d %9s %7d/%-7d %9s\n", d, lh[d], lt[d], pct(lh[d], lt[d]), bh[d], bt[d], pct(bh[d], bt[d])
        }
        printf "%-12s %7d/%-7d %9s %7d/%-7d %9s\n", "built", L, LT, pct(L, LT), B, BT, pct(B, BT)
      }'
fi
exit $status
