#!/usr/bin/env bash
# Builds the agent and runs it under Wine in the agent host, which starts it
# like the management service does, shows what it stores after the start pass
# and after each timed pass, and stops it. Options go to the agent host
# (--passes N, --timeout MS, --help); the default shows two timed passes ten
# seconds apart (the first timed pass always comes a minute after the start).
# It installs what the machine lacks first, and only then looks for Wine and
# the compilers. TVX_JOBS sets the number of build jobs (default: one per
# processor).
set -euo pipefail
# Prints the usage text.
usage() {
  cat <<'USAGE'
Usage: bash scripts/run-agent.sh [--passes N] [--timeout MS] [--dll PATH]

Builds the agent and runs it under Wine in the agent host, which starts it
as the management service does and shows the store after the start pass and
after each timed pass. The options go to the agent host (see
tvxagenthost.exe --help once built); without any, --passes 2 --timeout
10000. TVX_JOBS sets the build jobs.
USAGE
}
for arg in "$@"; do
  case $arg in
    -h | --help | /?) usage; exit 0 ;;
  esac
done
source "$(dirname "$0")/env.sh"
bash "$TVX_ROOT/scripts/install-deps.sh" ||
  tvx_die "installing what the build needs failed (status $?, see above): nothing was built"
tvx_require_tools
tvx_set_jobs
echo "Building tvxmhost.dll and the agent host (log: $TVX_BUILD/run-agent-build.log)..."
mkdir -p "$TVX_BUILD" || tvx_die "cannot make the build folder $TVX_BUILD"
if ! { tvx_configure && cmake --build "$TVX_BUILD" -j"$TVX_JOBS" --target tvxmhost tvxagenthost tvxstore; } \
    >"$TVX_BUILD/run-agent-build.log" 2>&1; then
  tail -n 40 "$TVX_BUILD/run-agent-build.log" >&2
  tvx_die "the build failed (log: $TVX_BUILD/run-agent-build.log)"
fi
cmake --build "$TVX_BUILD" -j"$TVX_JOBS" --target mgmtapi >>"$TVX_BUILD/run-agent-build.log" 2>&1 ||
  tvx_die "building mgmtapi.dll failed (log: $TVX_BUILD/run-agent-build.log)"
tvx_wine_prefix
tvx_install_mgmtapi || tvx_die "cannot put mgmtapi.dll into the system folder of the Wine prefix $WINEPREFIX"
[ $# -gt 0 ] || set -- --passes 2 --timeout 10000
exec "$TVX_WINE" "$TVX_BUILD/bin/tvxagenthost.exe" "$@"
