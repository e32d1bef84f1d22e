#!/usr/bin/env bash
# The README's two commands on a machine that lacks the dependencies: Wine's
# program folder, the Wine programs, the MinGW-w64 cross compilers and the
# GoogleTest sources are hidden in a private mount namespace, and stubs stand
# in for apt-get and dpkg-query. Each case checks that the scripts reach the
# installer and that every failure is a clear message on standard error with
# a non-zero status, never a silent exit.
#
# Needs a mount namespace (root, or unshare rights). Without one the test is
# skipped (status 77), unless TVX_SETUP_TEST_REQUIRED=1, as in CI, makes that
# a failure.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)

if [ "${TVX_SETUP_INNER:-}" != 1 ]; then
  if ! unshare -m true 2>/dev/null; then
    if [ "${TVX_SETUP_TEST_REQUIRED:-}" = 1 ]; then
      echo "test-setup: cannot make a mount namespace (unshare -m), and this run requires the set-up test" >&2
      exit 1
    fi
    echo "test-setup: skipped: cannot make a mount namespace (unshare -m needs root)"
    exit 77
  fi
  exec unshare -m env TVX_SETUP_INNER=1 bash "$0" "$@"
fi

# ---- inside the private mount namespace ------------------------------------
mount --make-rprivate / 2>/dev/null || true
for dir in /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine /usr/src/googletest /usr/lib/gcc/x86_64-w64-mingw32; do
  [ -d "$dir" ] && mount -t tmpfs none "$dir"
done
work=$(mktemp -d)
trap 'umount -l /usr/bin "$hide/bin" "$hide" 2>/dev/null; rm -rf "$work"' EXIT

# /usr/bin without the Wine programs, the cross compilers and sudo: an
# overlay of it whose copies of those are deleted.
hide=$work/hide
mkdir -p "$hide"
mount -t tmpfs none "$hide" && mkdir "$hide/upper" "$hide/work" "$hide/bin" &&
  mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$hide/upper,workdir=$hide/work" "$hide/bin" || {
  echo "test-setup: cannot make an overlay of /usr/bin to hide Wine and the compilers" >&2
  exit 1
}
rm -f "$hide"/bin/wine* "$hide"/bin/x86_64-w64-mingw32-* "$hide/bin/sudo"
mount --bind "$hide/bin" /usr/bin
stubs=$work/stubs
mkdir -p "$stubs"

# apt-get: records each call, exits with $STUB_APT_STATUS, installs nothing.
cat >"$stubs/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "apt-get $*" >>"$STUB_LOG"
exit "${STUB_APT_STATUS:-0}"
STUB
# dpkg-query: every package installed when STUB_DPKG_ALL=1, else none.
cat >"$stubs/dpkg-query" <<'STUB'
#!/usr/bin/env bash
pkg=${!#}
if [ "${STUB_DPKG_ALL:-}" = 1 ]; then printf 'install ok installed'; exit 0; fi
echo "dpkg-query: no packages found matching $pkg" >&2
exit 1
STUB
# id: a user who is not root, when STUB_NOT_ROOT=1.
cat >"$stubs/id" <<'STUB'
#!/usr/bin/env bash
if [ "${STUB_NOT_ROOT:-}" = 1 ]; then
  case "${1:-}" in -u) echo 1000; exit 0 ;; -un) echo builder; exit 0 ;; esac
fi
exec /usr/bin/id "$@"
STUB
chmod +x "$stubs"/*

failures=0
fail() {
  echo "FAIL: $case_name: $*" >&2
  failures=$((failures + 1))
}

# Runs one script of the project in a clean environment with the stubs first
# on PATH. Sets status, out and err.
run_script() {
  local script=$1
  shift
  : >"$work/apt.log"
  env -i HOME="$work" PATH="$stubs:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin" \
    TVX_BUILD="$work/build" STUB_LOG="$work/apt.log" "$@" \
    bash "$root/scripts/$script" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

expect_status_nonzero() { [ "$status" -ne 0 ] || fail "exit status 0"; }
expect_err() { grep -qF -- "$1" "$work/err" || fail "stderr lacks '$1'; stderr was: $err"; }
expect_out() { grep -qF -- "$1" "$work/out" || fail "stdout lacks '$1'; stdout was: $out"; }
expect_apt() { grep -qE -- "$1" "$work/apt.log" || fail "apt-get was not called as /$1/; calls: $(cat "$work/apt.log")"; }
expect_no_apt() { [ ! -s "$work/apt.log" ] || fail "apt-get was called: $(cat "$work/apt.log")"; }

# The hiding itself: nothing below may find Wine or the cross compiler.
case_name="hidden tools"
if command -v wine64 >/dev/null || command -v wine >/dev/null || [ -x /usr/lib/wine/wine64 ] ||
   command -v x86_64-w64-mingw32-g++-posix >/dev/null; then
  fail "Wine or the cross compiler is still visible; the cases below would prove nothing"
fi

# Sourcing the settings under the strictest options must not end the shell.
case_name="env.sh without Wine"
res=$(env -i PATH="$stubs:/usr/bin:/bin" bash -c 'set -euo pipefail; source "$1/scripts/env.sh"; echo "reached [${TVX_WINE:-}]"' _ "$root" 2>&1)
[ "$res" = "reached []" ] || fail "sourcing env.sh gave: $res"

for script in test.sh run-agent.sh; do
  # The package manager installs nothing: the installer runs, then says what
  # is still missing; the script stops with its own message.
  case_name="$script, apt-get installs nothing"
  run_script "$script"
  expect_status_nonzero
  expect_apt '^apt-get update'
  expect_apt '^apt-get install .*wine64'
  expect_out "install-deps: installing "
  expect_err "install-deps: apt-get finished, but these packages are still not installed: "
  expect_err "${script%.sh}: installing what the build needs failed"

  # apt-get fails.
  case_name="$script, apt-get install fails"
  run_script "$script" STUB_APT_STATUS=100
  expect_status_nonzero
  expect_apt '^apt-get install '
  expect_err "install-deps: apt-get install failed (status 100)"
  expect_err "${script%.sh}: installing what the build needs failed"

  # The packages count as installed, but Wine and the compilers are not
  # there: the script names what it cannot find instead of building.
  case_name="$script, packages recorded but tools missing"
  run_script "$script" STUB_DPKG_ALL=1
  expect_status_nonzero
  expect_no_apt
  expect_err "${script%.sh}: Wine not found after install"
  [ ! -e "$work/build/CMakeCache.txt" ] || fail "the build was configured without the tools"
  rm -rf "$work/build"

  # Not root and no sudo: the installer prints the command to run.
  case_name="$script, no root and no sudo"
  run_script "$script" STUB_NOT_ROOT=1
  expect_status_nonzero
  expect_no_apt
  expect_err "install-deps: installing them needs root"
  expect_err "apt-get update && apt-get install -y --no-install-recommends "
  expect_err "wine64"
done

if [ $failures -ne 0 ]; then
  echo "test-setup: $failures check(s) failed" >&2
  exit 1
fi
echo "test-setup: every set-up case ended with a clear message"
