#!/usr/bin/env bash
# End to end under Wine, the metrics writer as a Windows service (Wine has a
# service control manager and sc.exe): tvxstore --install-service registers
# it, sc start runs it, it writes its file at once and again after the
# agent's first timed pass (with --every 3600 nothing else makes it write),
# sc stop ends it, and --uninstall-service leaves the services' registry
# as it was. Installed again with --every 5, it shows the agent stopped
# within seconds of the agent host's end.
# Its failure actions (restart after a minute, reset after a day) are in
# the service's registry; installed again with the same options it changes
# nothing, with another folder it is updated and restarted.
# Usage: test-service.sh WINE BINDIR
set -uo pipefail
wine=$1 bin=$2
work=$(mktemp -d)
source "$(dirname "$0")/../support/checks.sh"
service=TvxHostMetrics


host= keeper=
cleanup() {
  "$wine" sc stop "$service" >/dev/null 2>&1
  "$wine" "$bin/tvxstore.exe" --uninstall-service >/dev/null 2>&1
  end_program "$host"
  end_program "$keeper"
  rm -rf "$work"
}
trap cleanup EXIT

# The services' registry: every key and value below the Services key.
services_registry() { "$wine" reg query 'HKLM\System\CurrentControlSet\Services' /s 2>/dev/null | tr -d '\r'; }
# The service's state as sc query names it (RUNNING, STOPPED...).
service_state() { "$wine" sc query "$service" 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4 }'; }

dir="$work/textfile"
mkdir "$dir"
winedir=$("$wine" winepath -w "$dir" 2>/dev/null | tr -d '\r')
prom=$dir/tvxmhost.prom
# This build's service process only: other trees on the machine may run
# their own.
winebin=$("$wine" winepath -w "$bin" 2>/dev/null | tr -d '\r')
service_processes() {
  ps -eo args= | SERVICE_LINE="$winebin\\tvxstore.exe --service" awk 'index($0, ENVIRON["SERVICE_LINE"]) == 1'
}
service_process() { [ -n "$(service_processes)" ]; }

"$wine" "$bin/tvxstore.exe" --uninstall-service >/dev/null 2>&1
# The agent host makes the management service's settings keys the agent
# reads, as the service's own set-up does on a server; they are made before
# the comparison so that it sees what the metrics service alone changes.
"$wine" reg add 'HKLM\System\CurrentControlSet\Services\ZqMgHost\Parameters\TVXMHost' /f >/dev/null 2>&1 ||
  { echo "the agent's settings key cannot be made" >&2; exit 1; }
services_registry >"$work/before.txt"
[ -s "$work/before.txt" ] || { echo "the services' registry cannot be read" >&2; exit 1; }

# Two timed passes, 10 s apart: the agent still runs when the service writes
# after the first; the agent host then ends and puts the Timeout back.
"$wine" "$bin/tvxagenthost.exe" --passes 2 --timeout 10000 >"$work/host.txt" 2>&1 &
host=$!
wait_for 'grep -q "Waiting for the first timed pass" "$work/host.txt"' 60 ||
  { cat "$work/host.txt" >&2; echo "the agent host did not run the agent" >&2; exit 1; }

"$wine" "$bin/tvxstore.exe" --install-service --textfile "$winedir" --every 3600 >"$work/install.txt" 2>&1 ||
  fail "--install-service failed: $(cat "$work/install.txt")"
"$wine" reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start 2>/dev/null | grep -q '0x2' ||
  fail "the service is not started automatically"
"$wine" reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" /v ImagePath 2>/dev/null | tr -d '\r' |
  grep -qF -- "--service --textfile \"$winedir\" --every 3600" || fail "the service does not run tvxstore --service with the folder"
# A crashed writer comes back: restarted a minute after each failure, also
# after a stop with an error, the count reset after a day. The value holds
# the reset period (86400), two null words, three actions at offset 20, each
# a restart (1) after 60000 ms.
service_key="HKLM\\System\\CurrentControlSet\\Services\\$service"
service_value() { "$wine" reg query "$service_key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v v="$1" '$1 == v { $1 = ""; sub(/^ +/, ""); print }'; }
actions=$(service_value FailureActions | tr 'a-f' 'A-F')
[ "$actions" = "REG_BINARY 80510100000000000000000003000000140000000100000060EA00000100000060EA00000100000060EA0000" ] ||
  fail "the failure actions are not in the service's registry: '$actions'"
[ "$(service_value FailureActionsOnNonCrashFailures)" = "REG_DWORD 0x1" ] ||
  fail "a stop with an error does not count as a failure: '$(service_value FailureActionsOnNonCrashFailures)'"

# Installed again with the same options: nothing changes, exit 0, as a
# configuration tool runs it on every host every time.
services_registry >"$work/installed.txt"
"$wine" "$bin/tvxstore.exe" --install-service --textfile "$winedir" --every 3600 >"$work/again.txt" 2>&1 ||
  fail "a second install with the same options failed: $(cat "$work/again.txt")"
grep -q "nothing changed" "$work/again.txt" || fail "a second install does not say that nothing changed: $(cat "$work/again.txt")"
services_registry >"$work/again-registry.txt"
cmp -s "$work/installed.txt" "$work/again-registry.txt" ||
  fail "a second install with the same options changed the registry: $(diff "$work/installed.txt" "$work/again-registry.txt" | head)"

"$wine" sc start "$service" >"$work/start.txt" 2>&1 || fail "sc start failed: $(cat "$work/start.txt")"
wait_for '[ -n "$(last_pass)" ]' 30 || fail "the service did not write its file"
first=$(last_pass)
grep -q '^tvxmhost_agent_state{state="running"} 1$' "$prom" || fail "the service does not see the agent running: $(cat "$prom")"
[ "$(service_state)" = RUNNING ] || fail "the service is $(service_state), not RUNNING"

# The first timed pass, a minute after run: the service writes after it.
wait_for '[ -n "$(last_pass)" ] && (($(last_pass) > first))' 90 ||
  fail "the service did not write again after the first timed pass: last pass $(last_pass), first $first"
# The agent host prints the pass once its store reader has read it, which
# on a busy machine can come after the service's write.
wait_for 'grep -q -- "--- Store after timed pass 1" "$work/host.txt"' 30 ||
  fail "the agent host shows no timed pass: $(cat "$work/host.txt")"

# Installed again with another folder while it runs: the command line
# changes, the service restarts and writes into the new folder.
dir2="$work/textfile2"
mkdir "$dir2"
winedir2=$("$wine" winepath -w "$dir2" 2>/dev/null | tr -d '\r')
"$wine" "$bin/tvxstore.exe" --install-service --textfile "$winedir2" --every 3600 >"$work/update.txt" 2>&1 ||
  fail "an install with another folder failed: $(cat "$work/update.txt")"
grep -q "Updated the service" "$work/update.txt" && grep -q "Restarted it" "$work/update.txt" ||
  fail "an install with another folder does not say it updated and restarted the service: $(cat "$work/update.txt")"
service_value ImagePath | grep -qF -- "--service --textfile \"$winedir2\" --every 3600" ||
  fail "the service's command line was not updated: $(service_value ImagePath)"
[ "$(service_value FailureActions | cut -c1-20)" = "REG_BINARY 805101000" ] || fail "an update lost the failure actions"
wait_for '[ -s "$dir2/tvxmhost.prom" ]' 30 || fail "the restarted service does not write into the new folder"
[ "$(service_state)" = RUNNING ] || fail "the service is $(service_state) after the update, not RUNNING"
service_process || fail "no process of this build's service is seen while it runs"

# The running service's process is seen in this prefix, so that the check
# after the stop below can tell it gone.
[ -n "$(prefix_processes "tvxstore.exe --service")" ] ||
  fail "the running service's process is not found among this prefix's processes"
started=$(date +%s%N)
"$wine" sc stop "$service" >"$work/stop.txt" 2>&1 || fail "sc stop failed: $(cat "$work/stop.txt")"
wait_for '[ "$(service_state)" = STOPPED ]' 5 || fail "the service is $(service_state) 5 s after sc stop"
echo "the service stopped $((($(date +%s%N) - started) / 1000000)) ms after sc stop"
# Only the processes of this test's own prefix: another test run on the
# machine may run a service of the same name in its own.
wait_for '[ -z "$(prefix_processes "tvxstore.exe --service")" ]' 10 ||
  fail "the service's process still runs after its stop: $(for p in $(prefix_processes "tvxstore.exe --service"); do
    tr '\0' ' ' <"/proc/$p/cmdline"; echo " (pid $p)"; done)"

# The agent host's --timeout lives in the services' registry until it ends.
wait_for '! kill -0 "$host" 2>/dev/null' 60 || fail "the agent host did not end after its second pass: $(cat "$work/host.txt")"
host=
"$wine" "$bin/tvxstore.exe" --uninstall-service >"$work/uninstall.txt" 2>&1 ||
  fail "--uninstall-service failed: $(cat "$work/uninstall.txt")"
services_registry >"$work/after.txt"
cmp -s "$work/before.txt" "$work/after.txt" ||
  fail "the services' registry differs after uninstall: $(diff "$work/before.txt" "$work/after.txt" | head -n 20)"
"$wine" "$bin/tvxstore.exe" --uninstall-service >/dev/null 2>&1 && fail "removing a removed service succeeded"

# A stopped agent shows within SECONDS: the service, installed again with
# --every 5, writes "stopped" once the agent host has ended. Under Wine a
# service's waits stop ending once no ordinary process is left in the
# prefix (seen: it then never writes again), a state a Windows server does
# not have; a second reader keeps an ordinary process running meanwhile.
rm -f "$prom"
mkdir "$work/keep"
"$wine" "$bin/tvxstore.exe" --textfile "$("$wine" winepath -w "$work/keep" 2>/dev/null | tr -d '\r')" --every 1 \
  >/dev/null 2>&1 &
keeper=$!
"$wine" "$bin/tvxagenthost.exe" >"$work/host2.txt" 2>&1 &
host=$!
wait_for 'grep -q "Waiting for the first timed pass" "$work/host2.txt"' 60 ||
  fail "the agent host did not run the agent again: $(cat "$work/host2.txt")"
"$wine" "$bin/tvxstore.exe" --install-service --textfile "$winedir" --every 5 >"$work/install2.txt" 2>&1 ||
  fail "--install-service --every 5 failed: $(cat "$work/install2.txt")"
"$wine" sc start "$service" >"$work/start2.txt" 2>&1 || fail "the second sc start failed: $(cat "$work/start2.txt")"
agent_state() { grep -F 'tvxmhost_agent_state{' "$prom" 2>/dev/null | awk '$2 == 1' | sed 's/.*state="\([a-z_]*\)".*/\1/'; }
wait_for '[ "$(agent_state)" = running ]' 20 || fail "the restarted service does not show the agent running: $(agent_state)"
end_program "$host"
host=
wait_for '[ "$(agent_state)" = stopped ]' 20 ||
  fail "the service does not show the stopped agent within 20 s of its end (every 5 s): '$(agent_state)'"
"$wine" sc stop "$service" >/dev/null 2>&1 || fail "the second sc stop failed"
wait_for '[ "$(service_state)" = STOPPED ]' 5 || fail "the service is $(service_state) 5 s after the second sc stop"
"$wine" "$bin/tvxstore.exe" --uninstall-service >"$work/uninstall2.txt" 2>&1 ||
  fail "the second --uninstall-service failed: $(cat "$work/uninstall2.txt")"
end_program "$keeper"
keeper=

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "service: every check passed"
