#!/usr/bin/env bash
# End to end under Wine: "tvxstore --check" as a monitoring system runs it,
# one line and the monitoring-plugin exit code, in the four situations:
# - no store at all: 2 CRITICAL;
# - a hand-built store whose figures are quiet, with SharedState 2 held in
#   the library's shared section by another process: 0 OK;
# - the hand-built store of the metrics tests (a processor at 100 %, the
#   suite's condition 3): 1 WARNING;
# - a store whose MibStats another process cut short: 3 UNKNOWN;
# - that store with a library that cannot be loaded (--dll C:\nope.dll):
#   3 UNKNOWN; with the state held at 3 (stopped): 2 CRITICAL;
# - the agent host's running agent: 0 or 1 (this machine's volumes decide),
#   never 2 or 3; once it stopped: 2 CRITICAL.
# Usage: test-check.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../support/checks.sh"

holder= host= waiter=
cleanup() {
  end_program "$holder"
  end_program "$waiter"
  end_program "$host"
  "$wine" "$bin/store_fixture.exe" remove >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

# Runs tvxstore --check with the arguments given; sets status and line.
check() {
  "$wine" "$bin/tvxstore.exe" --check "$@" >"$work/check.txt" 2>"$work/check-err.txt"
  status=$?
  line=$(tr -d '\r' <"$work/check.txt")
}

# Expects the exit code $1 and the line to match the extended pattern $2.
expect() {
  local what=$1 code=$2 pattern=$3
  [ "$status" = "$code" ] || fail "$what: exit code $status, not $code: $line $(cat "$work/check-err.txt")"
  grep -qE -- "$pattern" <<<"$line" || fail "$what: the line does not match /$pattern/: $line"
  [ "$(wc -l <"$work/check.txt")" -eq 1 ] || fail "$what: not one line: $(cat "$work/check.txt")"
}

# Starts "store_fixture.exe state N" in the background and waits for it.
hold_state() {
  local previous=$holder
  "$wine" "$bin/store_fixture.exe" state "$1" >"$work/holder-$1.txt" 2>&1 &
  holder=$!
  wait_for "grep -q ready '$work/holder-$1.txt'" 60 ||
    { cat "$work/holder-$1.txt" >&2; echo "the state holder did not start" >&2; exit 1; }
  end_program "$previous"
}

# A process that holds nothing keeps Wine's server, and with it the
# volatile store, alive from one step to the next.
"$wine" "$bin/store_fixture.exe" wait >"$work/waiter.txt" 2>&1 &
waiter=$!
wait_for "grep -q ready '$work/waiter.txt'" 60 || { echo "the waiter did not start" >&2; exit 1; }

"$wine" "$bin/store_fixture.exe" remove >/dev/null 2>&1
check
expect "no store" 2 '^TVXMHOST CRITICAL - no store: the agent has not run since the system started'

hold_state 2
"$wine" "$bin/store_fixture.exe" write healthy || fail "the quiet store cannot be written"
check
expect "a quiet store, running" 0 '^TVXMHOST OK - running, last pass [0-9]+ s ago \| last_pass_age=[0-9]+s;;180 interval=60s state=2 volume_used_max=50%;90;;0;100 cpu_busy_5m_max=20%;90;;0;100 condition=1;1$'

# A MibStats of two bytes, as another process may write it: the interval,
# and with it the freshness, cannot be judged.
"$wine" reg add 'HKLM\SYSTEM\TarvexHost\Host' /v MibStats /t REG_BINARY /d 0102 /f >/dev/null 2>&1 ||
  fail "the short MibStats cannot be written"
check
expect "a short MibStats" 3 '^TVXMHOST UNKNOWN - the store holds no readable MibStats: the interval is not known'

"$wine" "$bin/store_fixture.exe" write || fail "the metrics tests' store cannot be written"
check
expect "a busy processor and condition 3" 1 '^TVXMHOST WARNING - processor 1 is 100 % busy over 5 minutes; the suite.s condition is 3, worse than OK \(1\) \|'

check --dll 'C:\nope.dll'
expect "no library" 3 "^TVXMHOST UNKNOWN - the agent.s state cannot be read through tvxmhost.dll"

hold_state 3
check
expect "stopped" 2 '^TVXMHOST CRITICAL - the agent is not running \(state: stopped\)'

# The real agent: the agent host runs it, its start pass writes the store.
end_program "$holder"
holder=
"$wine" "$bin/store_fixture.exe" remove >/dev/null 2>&1
"$wine" "$bin/tvxagenthost.exe" >"$work/host.txt" 2>&1 &
host=$!
wait_for 'grep -q "Waiting for the first timed pass" "$work/host.txt"' 60 ||
  { cat "$work/host.txt" >&2; echo "the agent host did not run the agent" >&2; exit 1; }
check
case $status in
  0) expect "the running agent" 0 '^TVXMHOST OK - running, last pass [0-9]+ s ago \| last_pass_age=' ;;
  1) expect "the running agent" 1 '^TVXMHOST WARNING - (volume|processor|the suite)' ;;
  *) fail "the running agent: exit code $status: $line" ;;
esac
end_program "$host" || fail "the agent host did not end on Ctrl-C"
host=
check
# The store stays; the library's section, no longer held by any process,
# starts again at "initial" for the check that loads it.
expect "the agent stopped" 2 '^TVXMHOST CRITICAL - the agent is not running \(state: (stopped|initial)'

[ $failures -eq 0 ] || exit 1
echo "check: every check passed"
