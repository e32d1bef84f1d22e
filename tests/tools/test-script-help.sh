#!/usr/bin/env bash
# Every script of scripts/ (but env.sh, which is sourced) answers --help
# with its usage and exit status 0, and runs nothing: the build folder and
# the Wine prefix it would use are not made, and none of the programs it
# would start (apt-get, sudo, cmake, ctest, wine) is called; a stand-in for
# each, first on PATH, records a call. Unknown options of the scripts that
# take none are refused the same way, and the fleet demo checks --every
# against the store reader's bounds (1 to 86400 s) before anything starts.
# Usage: test-script-help.sh SOURCE_DIR
set -uo pipefail
src=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$src/tests/support/checks.sh"

mkdir "$work/stubs"
for program in apt-get sudo cmake ctest wine wine64 wineserver dpkg promtool prometheus clang++ make; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/called"\nexit 1\n' "$program" "$work" >"$work/stubs/$program"
  chmod +x "$work/stubs/$program"
done

# Script | options | exit status | a part of what it prints
cases=$(cat <<'CASES'
test.sh|--help|0|Usage: bash scripts/test.sh
test.sh|-h|0|Usage: bash scripts/test.sh
test.sh|--bogus|2|unknown option --bogus
install-deps.sh|--help|0|Usage: bash scripts/install-deps.sh
install-deps.sh|--yes|2|unknown option --yes
fuzz.sh|--help|0|Usage: bash scripts/fuzz.sh
fuzz-coverage.sh|--help|0|Usage: bash scripts/fuzz-coverage.sh
fuzz-coverage.sh|--bogus|2|unknown option --bogus
coverage.sh|--help|0|Usage: bash scripts/coverage.sh
coverage.sh|--bogus|2|unknown option --bogus
soak.sh|--help|0|Usage: bash scripts/soak.sh
soak.sh|3 --check --help|0|Usage: bash scripts/soak.sh
run-agent.sh|--help|0|Usage: bash scripts/run-agent.sh
run-agent.sh|--passes 3 --help|0|Usage: bash scripts/run-agent.sh
run-fleet-demo.sh|--help|0|Usage: scripts/run-fleet-demo.sh
run-fleet-demo.sh|--every 0|1|whole seconds
run-fleet-demo.sh|--every 86401|1|1 to 86400
run-fleet-demo.sh|--every 99999999999999999999|1|1 to 86400
run-fleet-demo.sh|--no-build --every 90000|1|1 to 86400
CASES
)

while IFS='|' read -r script args status says; do
  rm -f "$work/called"
  build=$work/build-$script
  # shellcheck disable=SC2086
  PATH="$work/stubs:$PATH" TVX_BUILD=$build WINEPREFIX=$work/prefix-$script \
    bash "$src/scripts/$script" $args >"$work/out.txt" 2>&1 </dev/null
  got=$?
  [ "$got" = "$status" ] || fail "$script $args: exit status $got, not $status: $(head -n 3 "$work/out.txt")"
  grep -qF -- "$says" "$work/out.txt" || fail "$script $args does not print '$says': $(head -n 3 "$work/out.txt")"
  [ -e "$work/called" ] && fail "$script $args ran $(head -n 1 "$work/called")"
  [ -e "$build" ] && fail "$script $args made its build folder"
  [ -e "$work/prefix-$script" ] && fail "$script $args made a Wine prefix"
done <<<"$cases"

# Every script has its --help case, so that a new one gets one too.
for path in "$src"/scripts/*.sh; do
  script=$(basename "$path")
  [ "$script" = env.sh ] && continue
  grep -q "^$script|--help|0|" <<<"$cases" || fail "$script has no --help case here"
done

[ $failures -eq 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "script help: every check passed"
