#!/usr/bin/env bash
# The store reader's metrics on a hand-built store (store_fixture.exe):
# Prometheus' own linter (promtool check metrics) takes them, a figure the
# store keeps as not filled has no sample, odd program names come out
# escaped, and --textfile writes the file a textfile collector reads, or,
# when the write fails, says why and keeps the old file; with --every it
# writes again after a change, until Ctrl-C.
# Usage: test-metrics.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
failures=0

# Reports a failed check and goes on.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

holder=
cleanup() {
  [ -n "$holder" ] && { kill "$holder" 2>/dev/null; wait "$holder" 2>/dev/null; }
  "$wine" "$bin/store_fixture.exe" remove >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

command -v promtool >/dev/null || { echo "promtool not found (Debian package prometheus)" >&2; exit 1; }
# The fixture stays running while the test reads: the volatile keys last
# only as long as Wine's server, which ends soon after its last process.
"$wine" "$bin/store_fixture.exe" hold >"$work/hold.txt" 2>&1 &
holder=$!
for ((i = 0; i < 120; i++)); do
  grep -q ready "$work/hold.txt" 2>/dev/null && break
  kill -0 "$holder" 2>/dev/null || { cat "$work/hold.txt" >&2; echo "the fixture store cannot be written" >&2; exit 1; }
  sleep 0.25
done
grep -q ready "$work/hold.txt" || { echo "the fixture store was not written within 30 s" >&2; exit 1; }

"$wine" "$bin/tvxstore.exe" --prometheus >"$work/out.prom" 2>"$work/err.txt" || fail "tvxstore --prometheus failed: $(cat "$work/err.txt")"
promtool check metrics <"$work/out.prom" >"$work/lint.txt" 2>&1 || fail "promtool check metrics: $(cat "$work/lint.txt")"

# Lines that must be there, exactly.
while IFS= read -r line; do
  grep -qxF -- "$line" "$work/out.prom" || fail "missing line: $line"
done <<'EOF'
tvxmhost_cpu_busy_ratio{cpu="0",window="1m"} 0.37
tvxmhost_cpu_busy_ratio{cpu="1",window="60m"} 1
tvxmhost_cpu_busy_ratio{cpu="2",window="5m"} 0
tvxmhost_cpu_busy_ratio{cpu="3",window="30m"} 0.02
tvxmhost_volume_size_bytes{volume="C:",filesystem="NTFS"} 42949672960
tvxmhost_volume_used_bytes{volume="C:",filesystem="NTFS"} 32212254720
tvxmhost_program_running{name="say \"hi\".exe"} 1
tvxmhost_program_running{name="back\\slash.exe"} 1
tvxmhost_program_running{name="line\nfeed.exe"} 1
tvxmhost_program_running{name="watched.exe"} 0
tvxmhost_program_monitored{name="watched.exe",trap="start"} 1
tvxmhost_program_monitored{name="watched.exe",trap="stop"} 1
tvxmhost_memory_physical_bytes 8589934592
tvxmhost_memory_physical_available_bytes 3145728000
tvxmhost_clients 2
tvxmhost_clients_changed_time_seconds 1798099200
tvxmhost_mib_found{mib="11"} 1
tvxmhost_mib_condition{mib="16"} 3
tvxmhost_condition 3
tvxmhost_refresh_interval_seconds 60
tvxmhost_info{os="Microsoft Windows Server 2003 \"R2\" Enterprise x64",version="5.2",build="Service Pack 2, Build 3790",guid="{13121110-1514-1716-1819-1A1B1C1D1E1F}"} 1
tvxmhost_agent_state{state="initial"} 1
tvxmhost_agent_state{state="running"} 0
# TYPE tvxmhost_cpu_busy_ratio gauge
# TYPE tvxmhost_mib_found gauge
EOF
# Bytes above 0x7F as the UTF-8 of U+0080 to U+00FF: e9 80 ff.
printf 'tvxmhost_program_running{name="caf\xc3\xa9 \xc2\x80\xc3\xbf.exe"} 1\n' >"$work/utf8.txt"
grep -qxF -f "$work/utf8.txt" "$work/out.prom" || fail "the name with bytes above 0x7F is not in UTF-8"
# Not filled: the fourth processor's 60-minute figure, the unmeasured volume.
grep -q 'cpu="3",window="60m"' "$work/out.prom" && fail "a not-filled processor figure has a sample"
grep -q 'volume="E:"' "$work/out.prom" && fail "the unmeasured volume has a sample"
# The times the store's keys hold: both trap kinds and the last pass, from
# the fixture's writes a moment ago; no trap text as a label.
now=$(date +%s)
for series in 'tvxmhost_trap_timestamp_seconds{kind="generic"}' 'tvxmhost_trap_timestamp_seconds{kind="process"}' \
  tvxmhost_last_pass_timestamp_seconds; do
  at=$(grep -F "$series " "$work/out.prom" | grep -v '^#' | awk '{print $2}')
  [ -n "$at" ] && [ "$at" -le "$now" ] && [ "$at" -gt $((now - 600)) ] || fail "$series is not the fixture's time: '$at' (now $now)"
done
grep -q 'replace"\|has stopped' "$work/out.prom" && fail "a trap text is in the metrics"
grep -q '4294967295' "$work/out.prom" && fail "0xFFFFFFFF is written as a number"
[ "$(grep -c '^# TYPE ' "$work/out.prom")" -eq "$(grep -c '^# HELP ' "$work/out.prom")" ] || fail "HELP and TYPE do not pair"
[ "$(tail -c 1 "$work/out.prom" | od -An -c | tr -d ' ')" = '\n' ] || fail "the output does not end with a newline"

# --textfile: the file a collector reads, the same text, nothing left behind.
dir="$work/textfile"
mkdir "$dir"
winedir=$("$wine" winepath -w "$dir" 2>/dev/null | tr -d '\r')
"$wine" "$bin/tvxstore.exe" --textfile "$winedir" 2>"$work/err.txt" || fail "tvxstore --textfile failed: $(cat "$work/err.txt")"
[ -s "$work/err.txt" ] && echo "tvxstore --textfile said: $(cat "$work/err.txt")" >&2
cmp -s "$dir/tvxmhost.prom" "$work/out.prom" ||
  fail "the text file differs from --prometheus: $(diff "$work/out.prom" "$dir/tvxmhost.prom" | head -n 20)"
[ "$(ls "$dir")" = tvxmhost.prom ] || fail "the folder holds more than the text file: $(ls "$dir")"

# A write that fails (something in the way of the temporary file) says why
# and leaves the previous file as it was.
echo "previous" >"$dir/tvxmhost.prom"
mkdir "$dir/tvxmhost.prom.tmp"
if "$wine" "$bin/tvxstore.exe" --textfile "$winedir" 2>"$work/err.txt"; then
  fail "a failed write ends with status 0"
fi
grep -q 'tvxmhost.prom.tmp cannot be created: .*previous tvxmhost.prom stays' "$work/err.txt" ||
  fail "a failed write does not say why: $(cat "$work/err.txt")"
[ "$(cat "$dir/tvxmhost.prom")" = previous ] || fail "a failed write changed the previous file"

# --every: written again after the store changes, until Ctrl-C.
rm -rf "$dir/tvxmhost.prom.tmp"
"$wine" "$bin/tvxstore.exe" --textfile "$winedir" --every 1 2>"$work/every.txt" &
reader=$!
generic_at() { grep -F 'tvxmhost_trap_timestamp_seconds{kind="generic"} ' "$dir/tvxmhost.prom" 2>/dev/null | awk '{print $2}'; }
before=$(grep -F 'tvxmhost_trap_timestamp_seconds{kind="generic"} ' "$work/out.prom" | awk '{print $2}')
sleep 1.1
"$wine" "$bin/store_fixture.exe" trap "written again"
for ((i = 0; i < 60; i++)); do
  [ -n "$(generic_at)" ] && [ "$(generic_at)" -gt "$before" ] && break
  sleep 0.5
done
[ -n "$(generic_at)" ] && [ "$(generic_at)" -gt "$before" ] ||
  fail "--every did not write the file again after a change (generic trap at '$(generic_at)', before $before)"
kill -INT "$reader"
for ((i = 0; i < 40; i++)); do
  kill -0 "$reader" 2>/dev/null || break
  sleep 0.25
done
if kill -0 "$reader" 2>/dev/null; then
  fail "--every did not end on Ctrl-C"
  kill -KILL "$reader"
fi
wait "$reader" || fail "--every ended on Ctrl-C with status $?: $(cat "$work/every.txt")"
promtool check metrics <"$dir/tvxmhost.prom" >"$work/lint.txt" 2>&1 || fail "promtool on the rewritten file: $(cat "$work/lint.txt")"

[ $failures -eq 0 ] || { echo "$failures check(s) failed; the output was:" >&2; cat "$work/out.prom" >&2; exit 1; }
echo "metrics: every check passed"
