#!/usr/bin/env bash
# Runs a command while Net-SNMP's snmpd serves on 127.0.0.1:161 with a
# configuration of the caller's own, and stops snmpd afterwards, whatever the
# command's outcome. For the end-to-end SNMP tests: they take the CTest
# resource lock snmp161, since one port serves one agent.
#
# Usage: with-snmpd.sh [options] CONFIG -- COMMAND [ARGS...]
#   CONFIG            snmpd configuration lines of the test (communities,
#                     `override` answers); the agent address, the log and the
#                     state folder are set here.
#   --wine PATH       the Wine loader, for the two options below
#   --system-dll FILE copy FILE into the system folder of the Wine prefix
#                     ($WINEPREFIX), where programs that load the DLL from the
#                     system folder only find it
#   --service EXE     register EXE in the prefix as the service "SNMP" (once),
#                     start it when snmpd serves and stop it before snmpd
#                     stops, so that the service manager reports "SNMP" running
#                     exactly while the agent answers
#
# The command sees TVX_SNMPD_PORT=161 and TVX_SNMPD_LOG (snmpd's log). When
# snmpd cannot bind 127.0.0.1:161 (no rights for the port, or another agent
# holds it), the command is not run: the script says why and exits with 77,
# which CTest counts as skipped (SKIP_RETURN_CODE 77). Any other failure to
# start exits 1.
set -uo pipefail

me=$(basename "$0")
die() { echo "$me: $*" >&2; exit 1; }
skip() { echo "$me: SKIPPED: $*" >&2; exit 77; }

# One run at a time on this machine, also across build trees and CTest runs
# (a CTest resource lock holds only inside one CTest run): the script runs
# itself again under a lock file, which the commands it starts do not hold.
# In a network namespace of its own (TVX_NETNS, set by run-test.sh) the port
# is the run's own, and no lock is needed.
lockfile=${TMPDIR:-/tmp}/tvx-snmpd-161.lock
if [ -z "${TVX_SNMPD_LOCKED:-}" ] && [ -z "${TVX_NETNS:-}" ] && command -v flock >/dev/null 2>&1; then
  TVX_SNMPD_LOCKED=1 flock -o -w 300 -E 200 "$lockfile" bash "$0" "$@"
  status=$?
  [ $status -ne 200 ] || skip "another run held udp 127.0.0.1:161 for 300 s (lock file $lockfile)"
  exit $status
fi

wine= dll= service=
while [ $# -gt 0 ]; do
  case $1 in
    --wine) wine=$2; shift 2 ;;
    --system-dll) dll=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) [ -z "${config:-}" ] || die "one configuration only, then -- and the command"; config=$1; shift ;;
  esac
done
[ -n "${config:-}" ] && [ -f "$config" ] || die "no snmpd configuration given (or not found: ${config:-})"
[ $# -gt 0 ] || die "no command given after --"
if [ -n "$dll$service" ]; then
  [ -n "$wine" ] && [ -x "$wine" ] || die "--system-dll and --service need --wine with the Wine loader"
  [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX/drive_c/windows/system32" ] ||
    die "no prepared Wine prefix in WINEPREFIX=${WINEPREFIX:-} (wineboot -i makes one)"
fi
snmpd=${TVX_SNMPD:-/usr/sbin/snmpd}
[ -x "$snmpd" ] || die "snmpd not found at $snmpd (Debian package snmpd; scripts/install-deps.sh installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-snmpd.XXXXXX") || die "cannot make a temporary folder"
snmpd_pid= service_started=
cleanup() {
  if [ -n "$service_started" ]; then
    "$wine" net stop SNMP >/dev/null 2>&1 || echo "$me: stopping the service SNMP failed" >&2
  fi
  if [ -n "$snmpd_pid" ] && kill -0 "$snmpd_pid" 2>/dev/null; then
    kill "$snmpd_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$snmpd_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$snmpd_pid" 2>/dev/null
    wait "$snmpd_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The configuration: the caller's lines, bound to loopback only.
{
  echo "agentaddress udp:127.0.0.1:161"
  cat "$config"
} >"$work/snmpd.conf"

# snmpd in the foreground of its own background job: -C reads no other
# configuration, the state goes to the temporary folder, no MIB files are
# parsed (the tests name identifiers by number).
log=$work/snmpd.log
SNMP_PERSISTENT_DIR=$work/state MIBS= MIBDIRS=/nonexistent \
  "$snmpd" -f -C -c "$work/snmpd.conf" -Lf "$log" -p "$work/snmpd.pid" \
  -M /nonexistent -m "" </dev/null >/dev/null 2>&1 &
snmpd_pid=$!

# Ready once it logs its start; gone at once when it could not bind.
ready=
for _ in $(seq 100); do
  if grep -q "NET-SNMP version" "$log" 2>/dev/null; then ready=1; break; fi
  kill -0 "$snmpd_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$ready" ]; then
  reason=$(grep -m1 -iE "error|cannot|denied" "$log" 2>/dev/null)
  if grep -q "Error opening specified endpoint" "$log" 2>/dev/null; then
    holder=$(ss -ulpnH 'sport = :161' 2>/dev/null | head -n1)
    skip "snmpd cannot bind udp 127.0.0.1:161 (${reason:-no reason logged})${holder:+; held by: $holder}"
  fi
  die "snmpd did not start: ${reason:-see $log}"
fi

# Puts a file into the prefix's system folder under the given name. A copy
# that is already the same stays; otherwise the new one is renamed into
# place, so that a program that has the old one loaded keeps its file.
system32=${WINEPREFIX:-}/drive_c/windows/system32
install_system_file() {
  local target=$system32/$2
  cmp -s "$1" "$target" && return 0
  cp -f "$1" "$target.tvx-new" && mv -f "$target.tvx-new" "$target"
}
if [ -n "$dll" ]; then
  install_system_file "$dll" "$(basename "$dll")" || die "cannot copy $dll into $system32"
fi
if [ -n "$service" ]; then
  install_system_file "$service" tvxsnmpsvc.exe || die "cannot copy $service into $system32"
  # Registered once per prefix; a registration that exists already is kept.
  # A prefix that wineboot is still setting up keeps its service database
  # locked for a few seconds: register and start are tried again until then.
  # One left running by a run that was killed is stopped first.
  "$wine" net stop SNMP >/dev/null 2>&1
  started=
  for _ in $(seq 60); do
    if ! "$wine" sc query SNMP >/dev/null 2>&1; then
      "$wine" sc create SNMP binpath= 'C:\windows\system32\tvxsnmpsvc.exe' >"$work/sc.log" 2>&1
    fi
    if "$wine" net start SNMP >"$work/net-start.log" 2>&1; then started=1; break; fi
    sleep 1
  done
  [ -n "$started" ] ||
    die "the service SNMP did not start in $WINEPREFIX: $(tr -d '\r' <"$work/net-start.log") $(tr -d '\r' <"$work/sc.log" 2>/dev/null)"
  service_started=1
fi

TVX_SNMPD_PORT=161 TVX_SNMPD_LOG=$log "$@"
status=$?
exit $status
