#!/usr/bin/env bash
# Runs the agent host at a 1 s interval for MINUTES minutes (default 10)
# while monitored programs start and stop, client files arrive, and set
# requests and user traps come from other processes. Every 10 s it samples
# the agent's live handles (counted by duplicating them) and private memory
# (its heaps and stacks), and at the end prints them as a table and a small
# text plot.
#
#   bash scripts/soak.sh [MINUTES] [--check]
#
# With --check it fails (status 1) when handles or private memory grow: after
# a warm-up of 90 s (the first timed pass comes a minute after run), the
# median of the last third of the samples must not lie above the median of
# the first third by more than 2 handles, or by more than 256 KiB and 2 % of
# private memory. Medians of thirds ride over the single samples that catch a
# pass with its keys open, or a heap that has not yet been trimmed.
# Uses the build in $TVX_BUILD (default build/), which must be made first.
set -Eeuo pipefail
# Every stop says why: a command that fails under set -e names its line,
# the command and its status before the script ends (functions and
# subshells included, through -E).
trap 'status=$?; echo "soak.sh: line $LINENO: status $status from: $BASH_COMMAND" >&2' ERR
# Prints the usage text.
usage() {
  cat <<'USAGE'
Usage: bash scripts/soak.sh [MINUTES] [--check]

Runs the agent host at a 1 s interval for MINUTES (default 10) with programs,
client files, set requests and user traps coming and going, samples the
agent's handles and private memory every 10 s and prints them. --check
fails when they grow. Uses the build in TVX_BUILD (default build), made
first by bash scripts/test.sh.
USAGE
}
for arg in "$@"; do
  case $arg in
    -h | --help) usage; exit 0 ;;
  esac
done
source "$(dirname "$0")/env.sh"
tvx_require_wine
minutes=10
check=0
for arg in "$@"; do
  case $arg in
    --check) check=1 ;;
    *[!0-9]* | '') tvx_die "usage: soak.sh [MINUTES] [--check]" ;;
    *) minutes=$arg ;;
  esac
done
[ "$minutes" -ge 1 ] || tvx_die "MINUTES must be at least 1"
bin=$TVX_BUILD/bin
for program in tvxagenthost.exe tvxmhost.dll tvxsw_monitored.exe tvxproc_probe.exe; do
  [ -f "$bin/$program" ] || tvx_die "$bin/$program is missing: build first (bash scripts/test.sh)"
done
tvx_wine_prefix

work=$(mktemp -d)
agent_pid=
monitored_pid=
saved_keys=()
# A Linux path as Wine's programs name it (the Z: drive).
winepath_of() { echo "Z:${1//\//\\}"; }
cleanup() {
  [ -n "$monitored_pid" ] && kill "$monitored_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ ${#saved_keys[@]} -eq 0 ] || restore_settings
  rm -rf "$work"
}
trap cleanup EXIT

wine() { "$TVX_WINE" "$@"; }
# The settings: the monitored program in "ProcMon", client pickup on, and
# the interval that --timeout writes. The keys are saved first and put back
# as they were at the end.
params='HKLM\System\CurrentControlSet\Services\ZqMgHost\Parameters'
hostkey='HKLM\System\CurrentControlSet\Services\ZqMgHost\TVXMHOST'
saved_keys=()
for key in "$params" "$hostkey"; do
  file=$work/saved${#saved_keys[@]}.reg
  if wine reg query "$key" >/dev/null 2>&1; then
    wine reg export "$key" "$(winepath_of "$file")" /y >/dev/null 2>&1 || true
  else
    : >"$file"
  fi
  saved_keys+=("$key|$file")
done
restore_settings() {
  local entry key file
  for entry in "${saved_keys[@]}"; do
    key=${entry%%|*}
    file=${entry#*|}
    wine reg delete "$key" /f >/dev/null 2>&1 || true
    [ -s "$file" ] && wine reg import "$(winepath_of "$file")" >/dev/null 2>&1 || true
  done
}
wine reg add "$params" /v ProcMon /t REG_MULTI_SZ /d '3tvxsw_monitored.exe' /f >/dev/null 2>&1 ||
  tvx_die "cannot write \"ProcMon\" into $params (status $?)"
wine reg add "$hostkey" /v ClientIni /t REG_SZ /d 1 /f >/dev/null 2>&1 ||
  tvx_die "cannot write \"ClientIni\" into $hostkey (status $?)"
drop=$WINEPREFIX/drive_c/windows/system32/tvxmgmt/tvxdata
mkdir -p "$drop"

"$TVX_WINE" "$bin/tvxagenthost.exe" --timeout 1000 >"$work/agent.log" 2>&1 &
agent_pid=$!
sleep 2
echo "soak: agent host process $agent_pid: $(tr "\\0" " " </proc/$agent_pid/cmdline 2>/dev/null)"

# Private bytes of the agent host's process, from Linux (Wine answers 0 for
# PrivateUsage): the private clean and dirty pages and the private swap of
# its memory that is not a file's, the heaps and stacks where a leak would
# lie. The private pages of mapped DLLs are left out: Wine's DLLs (ws2_32,
# netapi32, snmpapi...) turn a page private the first time a path of their
# code runs, which a loaded machine's timeouts do late in a run (seen: 330
# KiB at once after two minutes), and they are bounded by the DLLs' size.
private_bytes() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { anon = (NF < 6 || $6 ~ /^\[/) }
       anon && /^(Private_Clean|Private_Dirty|Swap):/ { kb += $2 }
       END { print kb * 1024 }' "/proc/$agent_pid/smaps" 2>/dev/null || echo 0
}
echo "soak: agent host started (interval 1 s) for $minutes min; samples every 10 s"

samples=()  # "seconds handles private"
end=$((SECONDS + minutes * 60))
tick=0
start=$SECONDS
while [ $SECONDS -lt $end ]; do
  kill -0 "$agent_pid" 2>/dev/null || { cat "$work/agent.log" >&2; tvx_die "the agent host ended early"; }
  # A monitored program runs for 4 s of every 10.
  case $((tick % 10)) in
    1) "$TVX_WINE" "$bin/tvxsw_monitored.exe" >/dev/null 2>&1 & monitored_pid=$! ;;
    # It may have ended already (a loaded machine can end a Wine start).
    5) if [ -n "$monitored_pid" ]; then kill "$monitored_pid" 2>/dev/null || true; fi; monitored_pid= ;;
  esac
  # Set requests and user traps from processes of their own, a client file
  # now and then, and its removal.
  case $((tick % 4)) in
    0) wine "$bin/tvxagenthost.exe" --set 1120 "soak generic trap $tick" >/dev/null 2>&1 & ;;
    2) wine "$bin/tvxagenthost.exe" --user-trap "soak user trap $tick" >/dev/null 2>&1 & ;;
  esac
  if [ $((tick % 15)) -eq 3 ]; then
    n=$(((tick / 15) % 6))
    printf '[ClientData]\r\nComputerName=SOAK%d\r\nNetworkAddressIP=10.0.0.%d\r\nGUID=%032X\r\n' \
      "$n" "$n" "$((n + 1))" >"$drop/soak$n.ini"
  fi
  [ $((tick % 30)) -eq 17 ] && wine "$bin/tvxagenthost.exe" --set 1127 "SOAK$(((tick / 30) % 6))" \
    >/dev/null 2>&1 &
  if [ $((tick % 10)) -eq 9 ]; then
    line=$(wine "$bin/tvxproc_probe.exe" tvxagenthost.exe 2>/dev/null | tr -d '\r' || true)
    if [[ $line =~ ^handles\ ([0-9]+)\ private\ ([0-9]+) ]]; then
      handles=${BASH_REMATCH[1]}
      private=$(private_bytes)
      [ "$private" -gt 0 ] || private=${BASH_REMATCH[2]}
      samples+=("$((SECONDS - start)) $handles $private")
    fi
  fi
  tick=$((tick + 1))
  sleep 1
done
[ -n "$monitored_pid" ] && kill "$monitored_pid" 2>/dev/null || true
# Ctrl-C stops the agent host cleanly; what still runs after 10 s is ended.
kill -INT "$agent_pid" 2>/dev/null || true
for _ in 1 2 3 4 5 6 7 8 9 10; do kill -0 "$agent_pid" 2>/dev/null || break; sleep 1; done
kill "$agent_pid" 2>/dev/null || true
wait "$agent_pid" 2>/dev/null || true
agent_pid=

[ ${#samples[@]} -gt 0 ] || tvx_die "no sample of the agent could be taken"
printf '%s\n' "${samples[@]}" | awk -v check=$check '
  { t[NR] = $1; h[NR] = $2; m[NR] = $3 }
  function median(a, from, to,   n, i, j, v, x) {
    n = 0
    for (i = from; i <= to; i++) v[++n] = a[i]
    for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function bar(value, low, high,   w) {
    w = high > low ? int((value - low) * 50 / (high - low) + 0.5) : 0
    return sprintf("%-50s", substr("##################################################", 1, w))
  }
  END {
    printf "%8s %8s %14s\n", "seconds", "handles", "private KiB"
    hmin = hmax = h[1]; mmin = mmax = m[1]
    for (i = 1; i <= NR; i++) {
      printf "%8d %8d %14.0f\n", t[i], h[i], m[i] / 1024
      if (h[i] < hmin) hmin = h[i]; if (h[i] > hmax) hmax = h[i]
      if (m[i] < mmin) mmin = m[i]; if (m[i] > mmax) mmax = m[i]
    }
    printf "\nhandles %d .. %d (first %d, last %d)\n", hmin, hmax, h[1], h[NR]
    for (i = 1; i <= NR; i++) printf "%6ds |%s| %d\n", t[i], bar(h[i], hmin - 1, hmax), h[i]
    printf "\nprivate KiB %.0f .. %.0f (first %.0f, last %.0f)\n", mmin / 1024, mmax / 1024, m[1] / 1024, m[NR] / 1024
    for (i = 1; i <= NR; i++) printf "%6ds |%s| %.0f\n", t[i], bar(m[i], mmin - 1, mmax), m[i] / 1024
    # Growth: the samples after the warm-up, in thirds.
    first = 0
    for (i = 1; i <= NR; i++) if (t[i] >= 90) { first = i; break }
    if (first == 0 || NR - first + 1 < 6) {
      print "too few samples after the 90 s warm-up to judge growth"
      exit check ? 1 : 0
    }
    n = NR - first + 1; third = int(n / 3)
    h1 = median(h, first, first + third - 1); h3 = median(h, NR - third + 1, NR)
    m1 = median(m, first, first + third - 1); m3 = median(m, NR - third + 1, NR)
    grew = 0
    if (h3 > h1 + 2) { grew = 1; printf "handles grew: median %d in the first third, %d in the last\n", h1, h3 }
    limit = m1 * 0.02; if (limit < 262144) limit = 262144
    if (m3 > m1 + limit) { grew = 1; printf "private memory grew: median %.0f KiB in the first third, %.0f KiB in the last\n", m1 / 1024, m3 / 1024 }
    if (!grew) printf "flat: handles %d -> %d, private %.0f -> %.0f KiB (medians of the first and last thirds after warm-up)\n", h1, h3, m1 / 1024, m3 / 1024
    exit check && grew ? 1 : 0
  }'
