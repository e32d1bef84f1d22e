#!/usr/bin/env bash
# Feeds run-test.sh the endings of a test program that it must refuse (no
# report, fewer reports than it was told, a report that counts no test or a
# failure, a script that stopped before its last line) and the ones it must
# pass, each as a stand-in command that leaves what the case names in the
# entry's report folder, and checks run-test.sh's exit status for each.
set -uo pipefail

me=test-run-test
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/run-test.sh
scratch=$(mktemp -d) || { echo "$me: cannot make a scratch folder" >&2; exit 1; }
trap 'rm -rf "$scratch"' EXIT
# This script runs as an entry of run-test.sh itself: the runs below are
# entries of their own, with their own work folder.
unset TVX_RUN_TEST_DIR GTEST_OUTPUT

# The stand-in command: writes each report named in its arguments (its counts as
# tests:failures:errors, or "nocount" for a root element without counts) into
# the folder run-test.sh gave the entry, prints a line, then exits with the
# status given.
cat >"$scratch/fake.sh" <<'FAKE'
status=$1; shift
line=$1; shift
n=0
for counts in "$@"; do
  out=$TVX_RUN_TEST_DIR/reports/report_$n.xml
  n=$((n + 1))
  if [ "$counts" = nocount ]; then
    printf '<?xml version="1.0"?>\n<testsuites name="AllTests">\n</testsuites>\n' >"$out"
    continue
  fi
  IFS=: read -r t f e <<<"$counts"
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites tests="%s" failures="%s" disabled="0" errors="%s" time="0" name="AllTests">\n</testsuites>\n' \
    "$t" "$f" "$e" >"$out"
done
[ -n "$line" ] && echo "$line"
exit "$status"
FAKE

# name | run-test options | stand-in exit status | printed line | reports | expected exit status
cases=(
  "one good report|--gtest 1|0||3:0:0|0"
  "two good reports of two|--gtest 2|0||3:0:0 5:0:0|0"
  "no report of one|--gtest 1|0|||1"
  "one report of two|--gtest 2|0||3:0:0|1"
  "three reports of two|--gtest 2|0||3:0:0 3:0:0 3:0:0|1"
  "a report with no test|--gtest 1|0||0:0:0|1"
  "a report with no test beside a good one|--gtest 2|0||4:0:0 0:0:0|1"
  "a report with a failure|--gtest 1|0||3:1:0|1"
  "a report with an error|--gtest 1|0||3:0:1|1"
  "a report without counts|--gtest 1|0||nocount|1"
  "a failed program keeps its status|--gtest 1|3||3:0:0|3"
  "the last line printed|--last-line fake: done|0|fake: done all||0"
  "the last line missing|--last-line fake: done|0|fake: halfway||1"
  "the skip code passed through|--gtest 1 --skip-code 77|77|||77"
)

bad=0
for row in "${cases[@]}"; do
  IFS='|' read -r what opts status line reports want <<<"$row"
  # The options are words, except --last-line's text, which keeps its space.
  args=()
  if [[ $opts == --last-line\ * ]]; then
    args=(--last-line "${opts#--last-line }")
  else
    read -r -a args <<<"$opts"
  fi
  read -r -a specs <<<"$reports"
  bash "$runner" --name fake --work "$scratch/work" "${args[@]}" -- \
    bash "$scratch/fake.sh" "$status" "$line" "${specs[@]}" >"$scratch/out.log" 2>&1
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "$me: $what: run-test.sh exited $got where $want was due; its output:" >&2
    sed 's/^/  /' "$scratch/out.log" >&2
    bad=1
  fi
done
[ "$bad" -eq 0 ] || exit 1
echo "$me: run-test.sh refused every incomplete ending and passed the complete ones (${#cases[@]} cases)"
