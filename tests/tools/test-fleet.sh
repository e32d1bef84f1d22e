#!/usr/bin/env bash
# End to end, the fleet demo (scripts/run-fleet-demo.sh) as a user runs it:
# the agent under Wine, the store reader's text file, Debian's node exporter
# and Prometheus on free ports of 127.0.0.1, scraping every second. Once
# the first timed pass has stored the processor figures (a minute after the
# start), Prometheus' HTTP API answers with one 1-minute series per
# processor of the host, and with the C: volume's size as the store holds
# it. Ctrl-C (SIGINT) to the demo then stops every part of it.
# Usage: test-fleet.sh WINE BINDIR (the build folder's bin)
set -uo pipefail
# Job control: the demo runs in a process group of its own and takes
# Ctrl-C (SIGINT) as from a terminal; without it a background job ignores it.
set -m
wine=$1 bin=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
demo=

cleanup() {
  [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null && { kill -INT "$demo"; sleep 5; kill -KILL "$demo" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT

# Ends the test with a message and the demo's output.
die() {
  echo "FAIL: $*" >&2
  echo "--- the demo's output:" >&2
  cat "$work/demo.log" >&2
  exit 1
}

# The value of an instant query's one result (promtool's "... => VALUE @[...]").
query() {
  promtool query instant "$url" "$1" 2>/dev/null | sed -n 's/.* => \([^ ]*\) @\[.*/\1/p' | head -n 1
}

# --help prints the usage with every option, and starts nothing.
bash "$root/scripts/run-fleet-demo.sh" --help >"$work/help.txt" 2>&1 || die "--help failed: $(cat "$work/help.txt")"
grep -q '^Usage: scripts/run-fleet-demo.sh ' "$work/help.txt" || die "--help prints no usage line: $(cat "$work/help.txt")"
for option in --scrape-interval --every --no-build --ready-file --help; do
  grep -q -- "^  $option " "$work/help.txt" || die "--help does not explain $option: $(cat "$work/help.txt")"
done
! grep -qE '^(set |source |usage\(\)|EOF)' "$work/help.txt" || die "--help prints the script's code: $(cat "$work/help.txt")"

TVX_BUILD=$(cd "$bin/.." && pwd) bash "$root/scripts/run-fleet-demo.sh" --no-build --scrape-interval 1 --every 2 \
  --ready-file "$work/ready" >"$work/demo.log" 2>&1 &
demo=$!
for ((i = 0; i < 120; i++)); do
  [ -s "$work/ready" ] && break
  kill -0 "$demo" 2>/dev/null || die "the demo ended before Prometheus answered"
  sleep 0.5
done
[ -s "$work/ready" ] || die "Prometheus did not answer within 60 s"
url=$(cat "$work/ready")

# The host's processors as Wine shows them to the agent (one processor group).
cpus=$(getconf _NPROCESSORS_ONLN)
[ "$cpus" -gt 64 ] && cpus=64
count=
for ((i = 0; i < 150; i++)); do
  count=$(query 'count(tvxmhost_cpu_busy_ratio{window="1m"})')
  [ "$count" = "$cpus" ] && break
  kill -0 "$demo" 2>/dev/null || die "the demo ended by itself"
  sleep 1
done
[ "$count" = "$cpus" ] || die "count(tvxmhost_cpu_busy_ratio{window=\"1m\"}) is '$count', the host has $cpus processors"

# The C: volume's size as the store holds it: its row's "total size" in MB.
stored_mb=$("$wine" "$bin/tvxstore.exe" 2>/dev/null | tr -d '\r' |
  awk '/^      volume: C:/ { c = 1 } c && /^      total size: [0-9]+ MB$/ { print $3; exit }')
[ -n "$stored_mb" ] || die "the store holds no measured C: volume"
size=$(query 'tvxmhost_volume_size_bytes{volume="C:"}')
[ -n "$size" ] || die "Prometheus has no tvxmhost_volume_size_bytes{volume=\"C:\"}"
[ "$(awk -v v="$size" 'BEGIN { printf "%.0f", v }')" = "$((stored_mb * 1048576))" ] ||
  die "tvxmhost_volume_size_bytes{volume=\"C:\"} is $size, the store holds $stored_mb MB"

# The shipped alert rules are loaded, and the agent is seen running and
# fresh: its last pass is no older than the two passes of this run allow.
rules=$(curl -sf --noproxy '*' "$url/api/v1/rules" 2>/dev/null)
for rule in TvxmhostAgentStale TvxmhostAgentNotRunning TvxmhostVolumeAlmostFull TvxmhostMetricsMissing \
  TvxmhostStoreMissing TvxmhostRefreshEndless; do
  grep -q "\"name\":\"$rule\"" <<<"$rules" || die "Prometheus has not loaded the rule $rule: $rules"
done
[ "$(query 'tvxmhost_agent_state{state="running"}')" = 1 ] || die "the agent is not seen running"
# What the absent-file alert stands on: node exporter's textfile collector
# says it read its folder, and the file's store_up comes with it; the host
# is fresh for the figures' rules.
[ "$(query 'node_textfile_scrape_error')" = 0 ] || die "node exporter exports no node_textfile_scrape_error 0"
[ "$(query 'tvxmhost_store_up')" = 1 ] || die "tvxmhost_store_up is not 1"
[ "$(query 'count(tvxmhost:last_pass_age_seconds:fresh)')" = 1 ] || die "the host is not fresh for the rules"
# The series one host costs, for the README's sizing table.
series=$(query 'count({__name__=~"tvxmhost_.+"})')
[ -n "$series" ] || die "no tvxmhost series"
age=$(query 'time() - tvxmhost_last_pass_timestamp_seconds')
[ -n "$age" ] && awk -v a="$age" 'BEGIN { exit !(a >= -5 && a < 150) }' || die "the last pass is '$age' s old"

# Ctrl-C stops the demo and every part of it.
port=${url##*:}
kill -INT "$demo"
for ((i = 0; i < 120; i++)); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.5
done
kill -0 "$demo" 2>/dev/null && die "the demo did not end within 60 s of Ctrl-C"
wait "$demo"
demo=
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && die "Prometheus still answers after Ctrl-C"
grep -q "Stopping Prometheus" "$work/demo.log" || die "the demo did not say it stops"
echo "fleet: Prometheus counts $count processors and C: at $size bytes, as stored; $series tvxmhost series"
