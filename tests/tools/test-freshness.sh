#!/usr/bin/env bash
# End to end under Wine: the agent's freshness and state as a fleet sees
# them, and the agent host's pass count. The agent host runs the agent with
# a Timeout of 150000 ms (the worker then wakes up every minute between
# passes to store the processor rows) and counts two timed passes; the
# store reader writes its text file every second beside it and holds the
# library, so that its shared section outlives the agent's process.
# - Another process writes values into "TarvexHost\Host" at run+20 s and
#   run+55 s, and deletes the row keys and makes them again at run+25 s (as
#   only a pass did before the pass stamp): no pass is shown or counted
#   before the first real one.
# - tvxmhost_last_pass_timestamp_seconds moves at the first timed pass and
#   not at a user trap, a set request, those foreign writes or the
#   one-minute processor write; it stops moving when the agent stops.
# - tvxmhost_agent_state says running, then stopped.
# Usage: test-freshness.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../support/checks.sh"


host= reader=
cleanup() {
  end_program "$host"
  end_program "$reader"
  rm -rf "$work"
}
trap cleanup EXIT

dir="$work/textfile"
mkdir "$dir"
winedir=$("$wine" winepath -w "$dir" 2>/dev/null | tr -d '\r')
prom=$dir/tvxmhost.prom

state() { grep -F 'tvxmhost_agent_state{' "$prom" 2>/dev/null | awk '$2 == 1' | sed 's/.*state="\([a-z_]*\)".*/\1/'; }
# Sleeps until $1 seconds after the run began.
sleep_until() { while ((SECONDS < run_at + $1)); do sleep 0.2; done; }
shown_passes() { grep -c -- '--- Store after timed pass' "$work/host.txt"; }

"$wine" "$bin/tvxstore.exe" --textfile "$winedir" --every 1 2>"$work/reader.txt" &
reader=$!
"$wine" "$bin/tvxagenthost.exe" --passes 2 --timeout 150000 >"$work/host.txt" 2>&1 &
host=$!
wait_for 'grep -q "Waiting for the first timed pass" "$work/host.txt"' 60 ||
  { cat "$work/host.txt" >&2; echo "the agent host did not run the agent" >&2; exit 1; }
run_at=$SECONDS

wait_for '[ "$(state)" = running ] && [ -n "$(last_pass)" ]' 20 ||
  fail "the text file does not show the running agent and its start pass: state '$(state)', last pass '$(last_pass)'"
start_pass=$(last_pass)
now=$(date +%s)
[ -n "$start_pass" ] && ((start_pass <= now && start_pass > now - 120)) ||
  fail "the start pass's time $start_pass is not a moment ago ($now)"

# Writes between the start pass and the first timed pass: another process's
# values in "TarvexHost\Host", a user trap, a set request.
sleep_until 20
"$wine" reg add 'HKLM\SYSTEM\TarvexHost\Host' /v Planted /t REG_BINARY /d 01 /f >/dev/null 2>&1 ||
  fail "the foreign value cannot be written"
sleep_until 25
"$wine" "$bin/neighbour.exe" remake >"$work/neighbour.txt" 2>&1 || fail "the row keys were not made again: $(cat "$work/neighbour.txt")"
"$wine" "$bin/tvxagenthost.exe" --user-trap "between the passes" >"$work/trap.txt" 2>&1 ||
  fail "the user trap failed: $(cat "$work/trap.txt")"
"$wine" "$bin/tvxagenthost.exe" --set 1120 "set between the passes" >"$work/set.txt" 2>&1 ||
  fail "the set request failed: $(cat "$work/set.txt")"
sleep_until 55
"$wine" reg add 'HKLM\SYSTEM\TarvexHost\Host' /v Planted /t REG_BINARY /d 0202 /f >/dev/null 2>&1 ||
  fail "the foreign value cannot be written again"
sleep_until 58
[ "$(shown_passes)" -eq 0 ] || fail "a write before the first timed pass was taken for a pass: $(cat "$work/host.txt")"
kill -0 "$host" 2>/dev/null || fail "the agent host ended before the first timed pass: $(cat "$work/host.txt")"
[ "$(last_pass)" = "$start_pass" ] ||
  fail "the last pass moved from $start_pass to $(last_pass) without a pass (trap, set request, foreign writes, row keys made again)"
grep -q 'kind="generic"' "$prom" || fail "the generic trap has no time in the text file"

# The first timed pass, a minute after run: it moves the time.
wait_for 'grep -q -- "--- Store after timed pass 1" "$work/host.txt"' 75 ||
  fail "the first timed pass was not shown: $(cat "$work/host.txt")"
pass_at=$SECONDS
wait_for '[ -n "$(last_pass)" ] && (($(last_pass) > start_pass))' 20 ||
  fail "the last pass did not move at the first timed pass: $(last_pass), start pass $start_pass"
first_pass=$(last_pass)

# The one-minute wake-up stores the processor rows at about pass+60 s; the
# second timed pass is due three minutes after the first.
while ((SECONDS < pass_at + 70)); do sleep 0.5; done
[ "$(last_pass)" = "$first_pass" ] || fail "the last pass moved at the one-minute processor write: $(last_pass), pass $first_pass"
[ "$(shown_passes)" -eq 1 ] || fail "the agent host shows $(shown_passes) timed passes, not 1: $(cat "$work/host.txt")"
kill -0 "$host" 2>/dev/null || fail "the agent host ended before its second pass: $(cat "$work/host.txt")"
[ "$(state)" = running ] || fail "the state is '$(state)' while the agent runs"

# The agent stops: the state says so, and the time stays.
end_program "$host"
host=
grep -q "Ctrl-C: stopping" "$work/host.txt" || fail "the agent host did not stop on Ctrl-C: $(cat "$work/host.txt")"
wait_for '[ "$(state)" = stopped ]' 15 || fail "the state is '$(state)' after the agent stopped"
sleep 3
[ "$(last_pass)" = "$first_pass" ] || fail "the last pass moved after the agent stopped: $(last_pass), pass $first_pass"
promtool check metrics <"$prom" >"$work/lint.txt" 2>&1 || fail "promtool check metrics: $(cat "$work/lint.txt")"
"$wine" reg delete 'HKLM\SYSTEM\TarvexHost\Host' /v Planted /f >/dev/null 2>&1

[ $failures -eq 0 ] || { echo "$failures check(s) failed; the text file was:" >&2; cat "$prom" >&2; exit 1; }
echo "freshness: every check passed"
