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
