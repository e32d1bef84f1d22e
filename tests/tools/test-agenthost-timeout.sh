#!/usr/bin/env bash
# tvxagenthost --timeout sets the interval for that run only: the earlier
# "Timeout" setting is put back when the agent host ends, after its passes
# and on Ctrl-C, and removed again when there was none; --timeout 0 is
# refused and changes nothing; a Timeout of 0 already in the settings is
# left to the agent. Runs the agent, so it holds the agent's locks.
# Usage: test-agenthost-timeout.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../support/checks.sh"
key='HKLM\SYSTEM\CurrentControlSet\Services\ZqMgHost\Parameters\TVXMHost'


# The "Timeout" setting as reg.exe shows it ("REG_DWORD 0x2710"), or "none".
timeout_now() {
  local line
  line=$("$wine" reg query "$key" /v Timeout 2>/dev/null | tr -d '\r' | grep -i 'Timeout' | head -n 1)
  [ -n "$line" ] || { echo none; return; }
  echo "$line" | awk '{print $2, $3}'
}

# Sets "Timeout" to a REG_DWORD, or removes it for "none".
set_timeout() {
  if [ "$1" = none ]; then
    "$wine" reg delete "$key" /v Timeout /f >/dev/null 2>&1
  else
    "$wine" reg add "$key" /v Timeout /t REG_DWORD /d "$1" /f >/dev/null 2>&1
  fi
}

host=
original=
cleanup() {
  [ -n "$host" ] && kill -0 "$host" 2>/dev/null && { kill -KILL "$host"; wait "$host" 2>/dev/null; }
  # Put back what the prefix held before the test.
  case "$original" in
    none) set_timeout none ;;
    "REG_DWORD "*) set_timeout "$(( ${original#REG_DWORD } ))" ;;
  esac
  rm -rf "$work"
}
trap cleanup EXIT
"$wine" reg add "$key" /f >/dev/null 2>&1
original=$(timeout_now)

# After the run's passes: put back, or removed again.
for before in 45000 none; do
  set_timeout "$before"
  expected=$(timeout_now)
  "$wine" "$bin/tvxagenthost.exe" --timeout 10000 --passes 0 >"$work/out.txt" 2>&1 ||
    fail "--timeout 10000 --passes 0 (Timeout $before before) failed: $(tail -n 5 "$work/out.txt")"
  grep -q 'Timeout = 10000 ms (for this run' "$work/out.txt" || fail "the run's interval is not shown: $(cat "$work/out.txt")"
  [ "$(timeout_now)" = "$expected" ] || fail "after --passes 0, Timeout is $(timeout_now), was $expected"
done

# On Ctrl-C while the agent runs: the run's value while it runs, the earlier
# one after.
for before in 30000 none; do
  set_timeout "$before"
  expected=$(timeout_now)
  # A file of this run's own, made empty before the host starts: the
  # background start truncates its output file only once it is scheduled,
  # so a file the last run filled could still show that run's "Ctrl-C
  # stops the agent" to the first look below.
  run=$work/run-$before.txt
  : >"$run"
  "$wine" "$bin/tvxagenthost.exe" --timeout 20000 >"$run" 2>&1 &
  host=$!
  started=$SECONDS
  for ((i = 0; i < 240; i++)); do
    grep -q 'Ctrl-C stops the agent' "$run" 2>/dev/null && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.25
  done
  if ! grep -q 'Ctrl-C stops the agent' "$run"; then
    # Ended (with its status) or still starting after a minute or more: say
    # which, with all it printed.
    if kill -0 "$host" 2>/dev/null; then
      why="still starting after $((SECONDS - started)) s"
    else
      wait "$host"
      host_status=$?
      why="ended with status $host_status ($(describe_status $host_status))"
    fi
    fail "the agent host did not come to run (Timeout $before before): $why; its output: [$(cat "$run")]"
    end_program "$host" 30
    host=
    continue
  fi
  [ "$(timeout_now)" = "REG_DWORD 0x4e20" ] || fail "while it runs, Timeout is $(timeout_now), not 20000"
  end_program "$host" 30 ||
    fail "Ctrl-C did not end the agent host with status 0 (status $?; 124: it had to be killed): $(tail -n 5 "$run")"
  host=
  [ "$(timeout_now)" = "$expected" ] || fail "after Ctrl-C, Timeout is $(timeout_now), was $expected: $(tail -n 5 "$run")"
done

# --timeout 0 is refused with a clear message and changes nothing.
set_timeout 45000
if "$wine" "$bin/tvxagenthost.exe" --timeout 0 --passes 0 >"$work/zero.txt" 2>&1; then
  fail "--timeout 0 was taken"
fi
grep -q -- '--timeout 0 is refused' "$work/zero.txt" || fail "--timeout 0 does not say why: $(cat "$work/zero.txt")"
[ "$(timeout_now)" = "REG_DWORD 0xafc8" ] || fail "--timeout 0 changed Timeout to $(timeout_now)"

# A Timeout of 0 that the settings hold already is the agent's: kept.
set_timeout 0
"$wine" "$bin/tvxagenthost.exe" --passes 0 >"$work/kept.txt" 2>&1 || fail "a run with Timeout 0 in the settings failed: $(tail -n 5 "$work/kept.txt")"
[ "$(timeout_now)" = "REG_DWORD 0x0" ] || fail "a Timeout of 0 in the settings became $(timeout_now)"

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "agent host --timeout: every check passed"
