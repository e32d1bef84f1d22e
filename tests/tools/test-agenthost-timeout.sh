#!/usr/bin/env bash
# tvxagenthost --timeout sets the interval for that run only: the earlier
# "Timeout" setting is put back when the agent host ends, after its passes
# and on Ctrl-C, and removed again when there was none; --timeout 0 is
# refused and changes nothing; a Timeout of 0 already in the settings is
# left to the agent. An agent host ended without notice (SIGTERM, SIGHUP
# and SIGKILL, timeout(1): Wine ends a Windows program at each without a
# console event) has the earlier setting put back by its guard from the
# copy it keeps; a copy left behind is put back by the next agent host
# before anything else; a second agent host refuses before it
# touches any setting; a library that cannot be loaded leaves no setting
# behind; every option that takes a value says so when it has none.
# Runs the agent, so it holds the agent's locks.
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

# The copy that --timeout keeps of the earlier setting: "present" or "none".
backup_now() {
  "$wine" reg query "$key" /v TimeoutBeforeAgentHost 2>/dev/null | tr -d '\r' | grep -qi 'TimeoutBeforeAgentHost' &&
    echo present || echo none
}

# Starts the agent host in the background with the options after the
# output file and waits until its agent runs; sets host.
# The output file is made empty first (see the Ctrl-C runs above); a host
# that does not come to run is named with its exit status and its output.
start_host() {
  local out=$1 started=$SECONDS why host_status
  shift
  : >"$out"
  "$wine" "$bin/tvxagenthost.exe" "$@" >"$out" 2>&1 &
  host=$!
  for ((i = 0; i < 240; i++)); do
    grep -q 'Ctrl-C stops the agent' "$out" 2>/dev/null && break
    kill -0 "$host" 2>/dev/null || break
    sleep 0.25
  done
  grep -q 'Ctrl-C stops the agent' "$out" && return 0
  if kill -0 "$host" 2>/dev/null; then
    why="still starting after $((SECONDS - started)) s"
  else
    host_status=0
    wait "$host" || host_status=$?
    why="ended with status $host_status ($(describe_status $host_status))"
  fi
  fail "the agent host ($*) did not come to run: $why; its output: [$(cat "$out")]"
}

# Options without their value, and help, for both tools: the message says
# so, the exit status is 2 (0 for help), and no setting changes.
set_timeout 45000
while IFS='|' read -r program args status says; do
  [ -n "$program" ] || continue
  # shellcheck disable=SC2086
  "$wine" "$bin/$program" $args >"$work/opt.txt" 2>&1
  got=$?
  [ "$got" = "$status" ] || fail "$program $args: exit status $got, not $status: $(head -n 3 "$work/opt.txt")"
  grep -qF -- "$says" "$work/opt.txt" || fail "$program $args does not say '$says': $(head -n 3 "$work/opt.txt")"
done <<'CASES'
tvxagenthost.exe|--dll|2|--dll needs a value
tvxagenthost.exe|--timeout|2|--timeout needs a value
tvxagenthost.exe|--passes 1 --timeout|2|--timeout needs a value
tvxagenthost.exe|--install --dll|2|--dll needs a value
tvxagenthost.exe|--timeout 4294967295|2|INFINITE
tvxagenthost.exe|/?|0|Usage: tvxagenthost
tvxstore.exe|--textfile|2|--textfile needs a value
tvxstore.exe|--dll|2|--dll needs a value
tvxstore.exe|--textfile C:\ --every|2|--every needs a value
tvxstore.exe|/?|0|Usage: tvxstore
CASES
[ "$(timeout_now)" = "REG_DWORD 0xafc8" ] || fail "the option cases changed Timeout to $(timeout_now)"

# Ended without notice: SIGTERM (as supervisors end it), SIGHUP (a closed
# terminal) and SIGKILL. Wine turns none of them into a console event, so
# the host cannot put the setting back itself; its guard, a detached process
# that waits for it to end, puts it back from the copy.
for sig in TERM HUP KILL; do
  set_timeout 30000
  start_host "$work/sig-$sig.txt" --timeout 20000
  [ "$(backup_now)" = present ] || fail "the run keeps no copy of the earlier setting"
  kill -"$sig" "$host"
  wait "$host" 2>/dev/null
  host=
  wait_for '[ "$(timeout_now)" = "REG_DWORD 0x7530" ]' 30 ||
    fail "after SIG$sig, Timeout is $(timeout_now), not the earlier 30000"
  wait_for '[ "$(backup_now)" = none ]' 10 || fail "the copy of the earlier setting stays after SIG$sig"
done
# timeout(1) sends SIGTERM to its whole process group; with no setting
# before, the run's value goes again.
set_timeout none
timeout -s TERM 15 "$wine" "$bin/tvxagenthost.exe" --timeout 20000 >"$work/sig.txt" 2>&1
grep -q 'Ctrl-C stops the agent' "$work/sig.txt" || fail "the agent host under timeout(1) did not come to run: $(tail -n 5 "$work/sig.txt")"
wait_for '[ "$(timeout_now)" = none ]' 30 || fail "after timeout(1) ended the run, Timeout is $(timeout_now), not removed again"

# A copy that a run and its guard left (both killed, a power loss): the next
# agent host puts the setting back before anything else; a setting changed
# since stays; a value that is no copy this program writes stops the run
# before it changes anything. The copy: run's interval, present, type,
# size (32-bit little-endian), then the earlier setting's bytes.
copy_hex() { printf '%08x' "$@" | sed 's/\(..\)\(..\)\(..\)\(..\)/\4\3\2\1/g'; }
plant_copy() { "$wine" reg add "$key" /v TimeoutBeforeAgentHost /t REG_BINARY /d "$1" /f >/dev/null 2>&1; }
while IFS='|' read -r what timeout copy status after says; do
  [ -n "$what" ] || continue
  set_timeout "$timeout"
  plant_copy "$(eval "echo $copy")"
  "$wine" "$bin/tvxagenthost.exe" --passes 0 >"$work/next.txt" 2>&1
  got=$?
  [ "$got" = "$status" ] || fail "$what: exit status $got, not $status: $(head -n 5 "$work/next.txt")"
  grep -qF -- "$says" "$work/next.txt" || fail "$what: the agent host does not say '$says': $(head -n 5 "$work/next.txt")"
  [ "$(timeout_now)" = "$after" ] || fail "$what: Timeout is $(timeout_now), not $after"
  if [ "$status" = 0 ]; then
    [ "$(backup_now)" = none ] || fail "$what: the copy stays"
  else
    [ "$(backup_now)" = present ] || fail "$what: the refused copy was removed"
    "$wine" reg delete "$key" /v TimeoutBeforeAgentHost /f >/dev/null 2>&1
  fi
done <<'CASES'
an earlier 30000|20000|$(copy_hex 20000 1 4 4 30000)|0|REG_DWORD 0x7530|putting it back now
no earlier setting|20000|$(copy_hex 20000 0 0 0)|0|REG_DWORD 0xea60|removed again
changed since|45000|$(copy_hex 20000 1 4 4 30000)|0|REG_DWORD 0xafc8|it stays as it is now
a size beyond the copy|20000|$(copy_hex 20000 1 4 9999)|1|REG_DWORD 0x4e20|is not a copy this program writes
a short copy|20000|0102|1|REG_DWORD 0x4e20|is not a copy this program writes
CASES

# A second agent host refuses before it touches any setting: the first
# one's interval stands while it runs, and the earlier setting comes back
# when it ends. --install is refused as well.
set_timeout 45000
start_host "$work/first.txt" --timeout 20000
for second in "--timeout 5000 --passes 0" "--passes 0" "--install"; do
  # shellcheck disable=SC2086
  "$wine" "$bin/tvxagenthost.exe" $second >"$work/second.txt" 2>&1 && fail "a second agent host ($second) ran"
  grep -q 'another agent host runs' "$work/second.txt" ||
    fail "a second agent host ($second) does not say why it refuses: $(head -n 5 "$work/second.txt")"
  grep -q 'Starting' "$work/second.txt" && fail "a second agent host ($second) started an agent"
  [ "$(timeout_now)" = "REG_DWORD 0x4e20" ] || fail "a second agent host ($second) changed Timeout to $(timeout_now)"
done
end_program "$host" 30 || fail "Ctrl-C did not end the first agent host: $(tail -n 5 "$work/first.txt")"
host=
[ "$(timeout_now)" = "REG_DWORD 0xafc8" ] || fail "after the first agent host, Timeout is $(timeout_now), not 45000"
# Two started 30 ms apart: whichever wins, the operator's setting survives.
for trial in 1 2 3; do
  "$wine" "$bin/tvxagenthost.exe" --timeout 5000 --passes 0 >"$work/a.txt" 2>&1 &
  a=$!
  sleep 0.03
  "$wine" "$bin/tvxagenthost.exe" --timeout 7000 --passes 0 >"$work/b.txt" 2>&1
  wait "$a"
  [ "$(timeout_now)" = "REG_DWORD 0xafc8" ] || fail "two agent hosts started at once (trial $trial) left Timeout $(timeout_now)"
done

# A library that cannot be loaded: nothing is created or changed, with
# --timeout or without.
set_timeout none
for args in "--timeout 5000" ""; do
  # shellcheck disable=SC2086
  "$wine" "$bin/tvxagenthost.exe" --dll 'C:\nope\tvxmhost.dll' $args --passes 0 >"$work/nodll.txt" 2>&1 &&
    fail "a run with a missing library succeeded"
  grep -q 'cannot be loaded' "$work/nodll.txt" || fail "a missing library is not named: $(head -n 3 "$work/nodll.txt")"
  [ "$(timeout_now)" = none ] || fail "a run with a missing library ($args) left Timeout $(timeout_now)"
  [ "$(backup_now)" = none ] || fail "a run with a missing library ($args) left a copy of the setting"
done
"$wine" reg delete "$key" /f >/dev/null 2>&1
"$wine" "$bin/tvxagenthost.exe" --dll 'C:\nope\tvxmhost.dll' --passes 0 >/dev/null 2>&1
"$wine" reg query "$key" >/dev/null 2>&1 && fail "a run with a missing library made the settings subkey"
"$wine" reg add "$key" /f >/dev/null 2>&1

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "agent host --timeout: every check passed"
