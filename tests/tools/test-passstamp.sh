#!/usr/bin/env bash
# End to end under Wine: the pass stamp against a hostile neighbour
# (neighbour.exe). The store reader writes its text file every second and
# holds the library, so that its shared section outlives the agent's process.
# - The agent host runs the agent with a Timeout of 5000 ms and counts six
#   timed passes, with a subkey planted below each row key before the first
#   (their deletion then fails): it counts every pass that came and ends by
#   itself, its last pass being the stamp's.
# - Frozen (SIGSTOP) after its second timed pass, with another process
#   writing into the row keys and deleting and making them again every few
#   seconds: the last pass's time and the pass count stand still, and the
#   last pass turns older than three intervals.
# - A second run killed outright, then another process writing "running"
#   into the shared section and keeping the library loaded: the state reads
#   stopped all the same.
# Usage: test-passstamp.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../support/checks.sh"

host= reader= forger=
cleanup() {
  [ -n "$host" ] && kill -CONT "$host" 2>/dev/null
  end_program "$host"
  end_program "$forger"
  end_program "$reader"
  rm -rf "$work"
}
trap cleanup EXIT

dir="$work/textfile"
mkdir "$dir"
winedir=$("$wine" winepath -w "$dir" 2>/dev/null | tr -d '\r')
prom=$dir/tvxmhost.prom

passes() { sample tvxmhost_passes_total; }
state() { grep -F 'tvxmhost_agent_state{' "$prom" 2>/dev/null | awk '$2 == 1' | sed 's/.*state="\([a-z_]*\)".*/\1/'; }
# The number N of the last "Store after timed pass N" the agent host printed.
last_shown() { grep -o -- '--- Store after timed pass [0-9]*' "$work/host.txt" | tail -n 1 | awk '{print $NF}'; }
neighbour() { "$wine" "$bin/neighbour.exe" "$@" >>"$work/neighbour.txt" 2>&1 || fail "neighbour $* failed: $(cat "$work/neighbour.txt")"; }

"$wine" "$bin/tvxstore.exe" --textfile "$winedir" --every 1 2>"$work/reader.txt" &
reader=$!
"$wine" "$bin/tvxagenthost.exe" --passes 6 --timeout 5000 >"$work/host.txt" 2>&1 &
host=$!
wait_for 'grep -q "Waiting for the first timed pass" "$work/host.txt"' 60 ||
  { cat "$work/host.txt" >&2; echo "the agent host did not run the agent" >&2; exit 1; }
neighbour plant

# Frozen after its second timed pass, the agent makes no pass: foreign
# writes, deleted and remade row keys move neither the time nor the count.
wait_for '[ -n "$(last_shown)" ] && (($(last_shown) >= 2))' 100 ||
  fail "the second timed pass was not shown: $(cat "$work/host.txt")"
kill -STOP "$host"
sleep 3
frozen_pass=$(last_pass) frozen_count=$(passes) frozen_at=$(date +%s)
[ -n "$frozen_pass" ] && [ -n "$frozen_count" ] && ((frozen_count >= 3)) ||
  fail "the text file does not show the passes before the freeze: last pass '$frozen_pass', passes '$frozen_count'"
interval=$(sample tvxmhost_refresh_interval_seconds)
[ "$interval" = 5 ] || fail "the interval is '$interval', not 5 s"
for round in 1 2 3 4 5 6; do
  neighbour write
  ((round % 2 == 0)) && neighbour remake
  sleep 1
done
while (($(date +%s) < frozen_at + 3 * 5 + 3)); do sleep 0.5; done
sleep 2
[ "$(last_pass)" = "$frozen_pass" ] ||
  fail "the last pass moved from $frozen_pass to $(last_pass) while the agent was frozen"
[ "$(passes)" = "$frozen_count" ] || fail "the pass count moved from $frozen_count to $(passes) while the agent was frozen"
now=$(date +%s)
((now - $(last_pass) > 3 * interval)) || fail "the last pass ($(last_pass)) is not older than three intervals at $now"
[ "$(state)" = running ] || fail "the frozen agent's process runs, yet the state reads '$(state)'"

# Thawed, it goes on and the agent host ends after its sixth timed pass,
# which is the stamp's last.
kill -CONT "$host"
for ((i = 0; i < 240; i++)); do kill -0 "$host" 2>/dev/null || break; sleep 0.25; done
if kill -0 "$host" 2>/dev/null; then
  fail "the agent host still waits after its passes came: $(tail -n 5 "$work/host.txt")"
else
  wait "$host"
  status=$?
  ((status == 0)) || fail "the agent host ended with $status: $(tail -n 5 "$work/host.txt")"
fi
host=
wait_for '[ "$(state)" = stopped ]' 15 || fail "the state is '$(state)' after the agent host stopped the agent"
shown=$(last_shown)
[ -n "$shown" ] && ((shown >= 6)) || fail "the agent host's last pass shown is '$shown', not at least 6"
((shown == $(passes) - 1)) ||
  fail "the agent host counted $shown timed passes; the stamp counts $(passes) passes with the start pass"

# A run killed outright leaves the state word at running: the reader, which
# keeps the library loaded, shows the agent stopped since its process is
# gone, also while another process writes "running" into the word.
"$wine" "$bin/tvxagenthost.exe" --timeout 5000 >"$work/host2.txt" 2>&1 &
host=$!
wait_for 'grep -q "Waiting for the first timed pass" "$work/host2.txt"' 60 ||
  fail "the second run did not start: $(cat "$work/host2.txt")"
wait_for '[ "$(state)" = running ]' 15 || fail "the second run's state reads '$(state)', not running"
kill -KILL "$host"
wait "$host" 2>/dev/null
host=
wait_for '[ "$(state)" = stopped ]' 15 || fail "the killed agent's state reads '$(state)', not stopped"
"$wine" "$bin/neighbour.exe" forge tvxmhost.dll >"$work/forge.txt" 2>&1 &
forger=$!
wait_for 'grep -q forged "$work/forge.txt"' 30 || fail "the state word was not forged: $(cat "$work/forge.txt")"
sleep 3
[ "$(state)" = stopped ] || fail "with the state word forged, the dead agent's state reads '$(state)'"
"$wine" "$bin/tvxstore.exe" >"$work/store.txt" 2>&1
grep -q 'SharedState 2 (running)' "$work/store.txt" || fail "the store reader does not show the forged word: $(tail -n 6 "$work/store.txt")"
grep -q 'Taken as 3 (stopped)' "$work/store.txt" ||
  fail "the store reader does not take the forged word as stopped: $(tail -n 6 "$work/store.txt")"
promtool check metrics <"$prom" >"$work/lint.txt" 2>&1 || fail "promtool check metrics: $(cat "$work/lint.txt")"

[ $failures -eq 0 ] || { echo "$failures check(s) failed; the text file was:" >&2; cat "$prom" >&2; exit 1; }
echo "pass stamp: every check passed"
