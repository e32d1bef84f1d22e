#!/usr/bin/env bash
# The store reader's metrics on a hand-built store (store_fixture.exe):
# Prometheus' own linter (promtool check metrics) takes them, a figure the
# store keeps as not filled has no sample, odd program names come out
# escaped, values planted where the agent keeps none change nothing, and
# --textfile writes the file a textfile collector reads, never through a
# link planted in its folder, or, when the write fails, says why and keeps
# the old file; with --every it writes again after a change, until Ctrl-C.
# Usage: test-metrics.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../support/checks.sh"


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
# Every program's series, as --program-include asks.
"$wine" "$bin/tvxstore.exe" --prometheus --program-include '*' >"$work/all.prom" 2>"$work/err.txt" ||
  fail "tvxstore --prometheus --program-include '*' failed: $(cat "$work/err.txt")"
promtool check metrics <"$work/all.prom" >"$work/lint.txt" 2>&1 || fail "promtool check metrics (all programs): $(cat "$work/lint.txt")"
while IFS= read -r line; do
  grep -qxF -- "$line" "$work/all.prom" || fail "missing line with every program: $line"
done <<'EOF'
tvxmhost_program_running{name="say \"hi\".exe"} 1
tvxmhost_program_running{name="back\\slash.exe"} 1
tvxmhost_program_running{name="line\nfeed.exe"} 1
tvxmhost_program_running{name="watched.exe"} 0
tvxmhost_running_programs 4
EOF
# By default only the monitored program has a series, and all are counted.
[ "$(grep -c '^tvxmhost_program_running{' "$work/out.prom")" -eq 1 ] ||
  fail "by default more than the monitored program has a series: $(grep '^tvxmhost_program_running{' "$work/out.prom")"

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
tvxmhost_program_running{name="watched.exe"} 0
tvxmhost_running_programs 4
tvxmhost_store_up 1
tvxmhost_state_up 1
tvxmhost_build_info{version="7.40.0.0"} 1
tvxmhost_program_monitored{name="watched.exe",trap="start"} 1
tvxmhost_program_monitored{name="watched.exe",trap="stop"} 1
tvxmhost_memory_physical_bytes 8589934592
tvxmhost_memory_physical_available_bytes 3145728000
tvxmhost_clients 2
tvxmhost_clients_changed_timestamp_seconds 1798099200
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
grep -q '^tvxmhost_start_timestamp_seconds [0-9][0-9]*$' "$work/out.prom" || fail "no tvxmhost_start_timestamp_seconds sample"
# Bytes above 0x7F as the UTF-8 of U+0080 to U+00FF: e9 80 ff.
printf 'tvxmhost_program_running{name="caf\xc3\xa9 \xc2\x80\xc3\xbf.exe"} 1\n' >"$work/utf8.txt"
grep -qxF -f "$work/utf8.txt" "$work/all.prom" || fail "the name with bytes above 0x7F is not in UTF-8"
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
grep -qx 'tvxmhost_passes_total 3' "$work/out.prom" || fail "the pass count is not the stamp's 3"
grep -qx '# TYPE tvxmhost_passes_total counter' "$work/out.prom" || fail "the pass count is not a counter"
grep -q 'replace"\|has stopped' "$work/out.prom" && fail "a trap text is in the metrics"
grep -q '4294967295' "$work/out.prom" && fail "0xFFFFFFFF is written as a number"
[ "$(grep -c '^# TYPE ' "$work/out.prom")" -eq "$(grep -c '^# HELP ' "$work/out.prom")" ] || fail "HELP and TYPE do not pair"
[ "$(tail -c 1 "$work/out.prom" | od -An -c | tr -d ' ')" = '\n' ] || fail "the output does not end with a newline"

# Values planted in TarvexHost\Host (a 1 MB copy of the C: row, a processor
# row, names of 255 bytes 0xE9 and 0x01) are not the agent's: they change no
# metric, --json shows each as unknown and stays valid JSON.
"$wine" "$bin/store_fixture.exe" plant || fail "the planted values cannot be written"
"$wine" "$bin/tvxstore.exe" --prometheus >"$work/planted.prom" 2>"$work/err.txt" || fail "tvxstore --prometheus failed: $(cat "$work/err.txt")"
cmp -s "$work/out.prom" "$work/planted.prom" ||
  fail "planted values changed the metrics: $(diff "$work/out.prom" "$work/planted.prom" | head -n 20)"
"$wine" "$bin/tvxstore.exe" --json >"$work/planted.json" 2>"$work/err.txt" || fail "tvxstore --json failed: $(cat "$work/err.txt")"
"$wine" "$bin/store_fixture.exe" checkjson "$("$wine" winepath -w "$work/planted.json" 2>/dev/null | tr -d '\r')" \
  >"$work/planted.raw" 2>"$work/err.txt" || fail "--json with planted values is not valid JSON: $(cat "$work/err.txt")"
tr -d '\r' <"$work/planted.raw" >"$work/planted.txt"
tab=$'\t'
long=$(printf '?%.0s' {1..255})
while IFS= read -r line; do
  grep -qxF -- "$line" "$work/planted.txt" || fail "--json lacks: $line"
done <<EOF
TarvexHost\\Host${tab}FileSystem000${tab}unknown
TarvexHost\\Host${tab}CPUUsage000${tab}unknown
TarvexHost\\Host${tab}MibStats${tab}record
TarvexHost\\Host${tab}${long}${tab}unknown
TarvexHost\\Host\\Component\\FileSystem${tab}FileSystem000${tab}record
EOF
[ "$(grep -c "${tab}${long}${tab}" "$work/planted.txt")" -eq 2 ] || fail "--json does not list both 255-byte names"
"$wine" "$bin/tvxstore.exe" >"$work/planted-text.txt" 2>&1 || fail "tvxstore (text) failed with planted values"
grep -q "FileSystem000  REG_BINARY, 284 bytes" "$work/planted-text.txt" || fail "the text does not show the planted row as unknown"

# --textfile: the file a collector reads, the same text, nothing left behind.
dir="$work/textfile"
mkdir "$dir"
winedir=$("$wine" winepath -w "$dir" 2>/dev/null | tr -d '\r')
"$wine" "$bin/tvxstore.exe" --textfile "$winedir" 2>"$work/err.txt" || fail "tvxstore --textfile failed: $(cat "$work/err.txt")"
[ -s "$work/err.txt" ] && echo "tvxstore --textfile said: $(cat "$work/err.txt")" >&2
cmp -s "$dir/tvxmhost.prom" "$work/out.prom" ||
  fail "the text file differs from --prometheus: $(diff "$work/out.prom" "$dir/tvxmhost.prom" | head -n 20)"
[ "$(ls "$dir")" = tvxmhost.prom ] || fail "the folder holds more than the text file: $(ls "$dir")"

# A write that fails (a folder in the way of the text file) says why and
# leaves what was there as it was, with no temporary file left behind.
rm -f "$dir/tvxmhost.prom"
mkdir "$dir/tvxmhost.prom"
echo "previous" >"$dir/tvxmhost.prom/inner"
if "$wine" "$bin/tvxstore.exe" --textfile "$winedir" 2>"$work/err.txt"; then
  fail "a failed write ends with status 0"
fi
grep -q 'tvxmhost.prom\.[0-9a-f-]*\.tmp cannot be moved over the old file: .*previous tvxmhost.prom stays' "$work/err.txt" ||
  fail "a failed write does not say why: $(cat "$work/err.txt")"
[ "$(cat "$dir/tvxmhost.prom/inner")" = previous ] || fail "a failed write changed what was in the way"
[ "$(ls "$dir")" = tvxmhost.prom ] || fail "a failed write left a temporary file: $(ls "$dir")"
rm -rf "$dir/tvxmhost.prom"

# Links planted in the folder, made from the Linux side inside the prefix's
# drive C: at the old temporary name and at the text file itself, symbolic
# and hard. The reader writes none of their targets: the link at the text
# file is replaced by a file of its own, the other one is left alone.
links="${WINEPREFIX:?}/drive_c/tvx-textfile-links.$$"
rm -rf "$links"
mkdir -p "$links/sym" "$links/hard"
for victim in sym-tmp sym-prom hard-tmp hard-prom; do echo "victim" >"$links/$victim"; done
ln -s "$links/sym-tmp" "$links/sym/tvxmhost.prom.tmp"
ln -s "$links/sym-prom" "$links/sym/tvxmhost.prom"
ln "$links/hard-tmp" "$links/hard/tvxmhost.prom.tmp"
ln "$links/hard-prom" "$links/hard/tvxmhost.prom"
for kind in sym hard; do
  "$wine" "$bin/tvxstore.exe" --textfile "C:\\tvx-textfile-links.$$\\$kind" 2>"$work/err.txt" ||
    fail "--textfile over $kind links failed: $(cat "$work/err.txt")"
  for victim in tmp prom; do
    [ "$(cat "$links/$kind-$victim")" = victim ] || fail "--textfile wrote through the $kind link at its $victim name"
  done
  [ -L "$links/$kind/tvxmhost.prom" ] && fail "the symbolic link at the text file is still there"
  cmp -s "$links/$kind/tvxmhost.prom" "$work/out.prom" || fail "the text file that replaced a $kind link is not the metrics"
done
[ "$(readlink "$links/sym/tvxmhost.prom.tmp")" = "$links/sym-tmp" ] || fail "the link at the old temporary name was changed"
[ "$(stat -c %h "$links/hard-tmp")" -eq 2 ] || fail "the hard link at the old temporary name was changed"
[ "$(stat -c %h "$links/hard-prom")" -eq 1 ] || fail "the hard link at the text file was not replaced"
rm -rf "$links"

# --every: written again after the store changes, until Ctrl-C.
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
end_program "$reader" 10 ||
  fail "Ctrl-C did not end --every with status 0 (status $?; 124: it had to be killed): $(cat "$work/every.txt")"
promtool check metrics <"$dir/tvxmhost.prom" >"$work/lint.txt" 2>&1 || fail "promtool on the rewritten file: $(cat "$work/lint.txt")"

[ $failures -eq 0 ] || { echo "$failures check(s) failed; the output was:" >&2; cat "$work/out.prom" >&2; exit 1; }
echo "metrics: every check passed"
