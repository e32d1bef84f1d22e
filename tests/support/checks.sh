# Sourced by the shell-driven end-to-end tests: a count of the failed checks
# and the end of a program that a test started in the background.

failures=0

# Reports a failed check and goes on.
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Ends the background program PID as an operator would, with Ctrl-C, and for
# good when it still runs after SECONDS (default 15). Returns its exit
# status, 124 when it had to be killed, 0 for no PID.
end_program() {
  local pid=$1 seconds=${2:-15} i
  [ -n "$pid" ] || return 0
  kill -INT "$pid" 2>/dev/null
  for ((i = 0; i < seconds * 4; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 124
  fi
  wait "$pid" 2>/dev/null
}

# Waits up to $2 seconds for the shell test $1 to hold; its status is the
# test's last outcome.
wait_for() {
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    eval "$1" && return 0
    sleep 0.5
  done
  eval "$1"
}

# The ids of the processes of this test's own Wine prefix (WINEPREFIX, else
# ~/.wine) whose command line holds TEXT: a Wine process carries its prefix
# in its environment, so that a program of the same name that another test
# run on the machine runs in its own prefix is not counted.
prefix_processes() {
  local text=$1 prefix=${WINEPREFIX:-$HOME/.wine} pid
  for pid in $(pgrep -f -- "$text"); do
    [ "$pid" = "$$" ] && continue
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$prefix" && echo "$pid"
  done
}

# Words for a Linux exit status of a program run under Wine: a signal
# (128+N), or the low byte of a Windows status (5: 0xC0000005, an access
# violation, when the prefix's crash setting ends a crashed process).
describe_status() {
  local status=$1
  if ((status > 128 && status < 160)); then
    echo "killed by signal $((status - 128)) ($(kill -l $((status - 128)) 2>/dev/null || echo ?))"
  elif ((status == 0)); then
    echo "success"
  else
    echo "exit code $status"
  fi
}

# The value of the series NAME (with its labels, if any, as written) in the
# metrics text file $prom, empty while the file has none.
sample() { grep -F -- "$1 " "$prom" 2>/dev/null | grep -v '^#' | awk '{print $2}'; }
# The last pass's time in $prom, empty while it has none.
last_pass() { sample tvxmhost_last_pass_timestamp_seconds; }
