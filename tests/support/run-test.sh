#!/usr/bin/env bash
# Runs one test entry and passes it only when it ran to its end: the exit
# status alone proves little under Wine, where a process that died or was
# ended can still report 0. Optionally gives the entry a system of its own.
#
# Usage: run-test.sh [options] -- COMMAND [ARGS...]
#   --name NAME        the entry's name, for messages and the work folder
#   --gtest N          COMMAND runs N GoogleTest programs (in a row, or one
#                      inside a wrapper): each must leave its XML report
#                      (GTEST_OUTPUT points them at a fresh folder), and every
#                      report must count its tests with no failure and no
#                      error. A program that crashed or was ended writes none.
#   --last-line TEXT   COMMAND is a script whose last step prints a line that
#                      begins with TEXT: the entry passes only when such a
#                      line came, so a script that stopped early cannot pass.
#   --isolate TEMPLATE a Wine prefix of the entry's own, made from the
#                      prepared prefix TEMPLATE: with its own wineserver,
#                      registry, named objects and services it shares nothing
#                      with the entries that run beside it. As root it is an
#                      overlay on TEMPLATE in a private mount namespace, and
#                      the entry gets a network namespace of its own too, so
#                      that the fixed ports (23, 161) are its own; otherwise a
#                      copy of TEMPLATE, the ports shared (the build then
#                      keeps their CTest locks).
#   --work DIR         where the private prefix and the reports go (default:
#                      a folder of its own under the current folder)
#   --skip-code N      an exit status that means "skipped": passed through
#                      unchecked (CTest's SKIP_RETURN_CODE)
# Exit status: COMMAND's own when it failed; 1 when it exited 0 but did not
# run to its end; 0 when it passed.
set -uo pipefail

me=run-test
die() { echo "$me: $*" >&2; exit 1; }

name=test gtest_runs=0 last_line= template= work= skip_code=
while [ $# -gt 0 ]; do
  case $1 in
    --name) name=$2; shift 2 ;;
    --gtest) gtest_runs=$2; shift 2 ;;
    --last-line) last_line=$2; shift 2 ;;
    --isolate) template=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --skip-code) skip_code=$2; shift 2 ;;
    --) shift; break ;;
    *) die "unknown option $1 (see the head of $0)" ;;
  esac
done
[ $# -gt 0 ] || die "no command given after --"
[[ $gtest_runs =~ ^[0-9]+$ ]] || die "--gtest takes a number of programs, not '$gtest_runs'"

# Inside the private namespaces (second stage, see below): mount the overlay,
# bring the namespace's loopback up, then go on as the first stage would.
if [ -n "${TVX_RUN_TEST_STAGE2:-}" ]; then
  unset TVX_RUN_TEST_STAGE2
  mount -t overlay overlay \
    -o "lowerdir=$template,upperdir=$TVX_RUN_TEST_DIR/upper,workdir=$TVX_RUN_TEST_DIR/ovwork" \
    "$TVX_RUN_TEST_DIR/prefix" || die "$name: cannot mount the overlay prefix on $template"
  ip link set lo up || die "$name: cannot bring up the loopback of the private network namespace"
  export TVX_NETNS=1
fi

if [ -z "${TVX_RUN_TEST_DIR:-}" ]; then
  work=${work:-$PWD/run-test-$name}
  # What an earlier run left (a killed run's overlay is gone with its
  # namespace; its files are not).
  rm -rf "$work" 2>/dev/null || die "$name: cannot clear the work folder $work"
  mkdir -p "$work/reports" || die "$name: cannot make the work folder $work"
  export TVX_RUN_TEST_DIR=$work
  if [ -n "$template" ]; then
    [ -f "$template/system.reg" ] || die "$name: no prepared Wine prefix at $template"
    mkdir -p "$work/prefix" "$work/upper" "$work/ovwork"
    if [ "$(id -u)" -eq 0 ] && unshare --mount --net true 2>/dev/null; then
      TVX_RUN_TEST_STAGE2=1 unshare --mount --net --propagation private \
        bash "$0" --name "$name" --gtest "$gtest_runs" --last-line "$last_line" \
          --isolate "$template" --skip-code "$skip_code" -- "$@"
      status=$?
      rm -rf "$work/prefix" "$work/upper" "$work/ovwork" 2>/dev/null
      exit $status
    fi
    cp -a "$template/." "$work/prefix/" || die "$name: cannot copy the Wine prefix $template"
  fi
fi
work=$TVX_RUN_TEST_DIR

if [ -n "$template" ]; then
  export WINEPREFIX=$work/prefix
fi

# Ends the private prefix's Wine server and every process left in it.
stop_private_wine() {
  [ -n "$template" ] || return 0
  local server=${TVX_WINESERVER:-}
  [ -n "$server" ] || server=$(dirname "$(command -v wine64 || echo /usr/lib/wine/wine64)")/wineserver
  [ -x "$server" ] || server=/usr/lib/wine/wineserver
  [ -x "$server" ] && "$server" -k 2>/dev/null
  [ -x "$server" ] && "$server" -w 2>/dev/null
  return 0
}

# GoogleTest writes one report per program into this folder; a second
# program of the same name gets a name of its own (name_1.xml, ...). Wine
# sees the Linux root as drive Z:.
reports=$work/reports
rm -f "$reports"/*.xml
if [ "$gtest_runs" -gt 0 ]; then
  export GTEST_OUTPUT="xml:Z:${reports//\//\\}\\"
fi

output=$work/output.log
if [ -n "$last_line" ]; then
  "$@" 2>&1 | tee "$output"
  status=${PIPESTATUS[0]}
else
  "$@"
  status=$?
fi
stop_private_wine

if [ -n "$skip_code" ] && [ "$status" -eq "$skip_code" ]; then
  exit "$status"
fi
if [ "$status" -ne 0 ]; then
  echo "$me: $name failed with exit status $status" >&2
  exit "$status"
fi

failed=0
if [ "$gtest_runs" -gt 0 ]; then
  shopt -s nullglob
  files=("$reports"/*.xml)
  if [ ${#files[@]} -ne "$gtest_runs" ]; then
    echo "$me: $name exited 0 but left ${#files[@]} of its $gtest_runs GoogleTest reports:" \
      "a program died or was ended before its tests were over" >&2
    failed=1
  fi
  for f in "${files[@]}"; do
    # The report's root element counts the program's tests, failures and errors.
    head=$(grep -m1 -o '<testsuites [^>]*>' "$f")
    tests=$(sed -n 's/.* tests="\([0-9]*\)".*/\1/p' <<<"$head")
    failures=$(sed -n 's/.* failures="\([0-9]*\)".*/\1/p' <<<"$head")
    errors=$(sed -n 's/.* errors="\([0-9]*\)".*/\1/p' <<<"$head")
    if [ -z "$tests" ] || [ -z "$failures" ] || [ -z "$errors" ]; then
      echo "$me: $name: the report $(basename "$f") has no test counts" >&2
      failed=1
    elif [ "$tests" -eq 0 ] || [ "$failures" -ne 0 ] || [ "$errors" -ne 0 ]; then
      echo "$me: $name: the report $(basename "$f") counts $tests tests, $failures failures," \
        "$errors errors" >&2
      failed=1
    fi
  done
fi
if [ -n "$last_line" ] &&
    ! tr -d '\r' <"$output" | awk -v t="$last_line" 'index($0, t) == 1 { found = 1 } END { exit !found }'; then
  echo "$me: $name exited 0 but never printed its last line \"$last_line...\":" \
    "it stopped before its last step" >&2
  failed=1
fi
exit $failed
