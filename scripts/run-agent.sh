#!/usr/bin/env bash
# Builds the agent and runs it under Wine in the agent host, which starts it
# like the management service does, shows what it stores after the start pass
# and after each timed pass, and stops it. Options go to the agent host
# (--passes N, --timeout MS, --help); the default shows two timed passes ten
# seconds apart (the first timed pass always comes a minute after the start).
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$TVX_ROOT/scripts/install-deps.sh"
echo "Building tvxmhost.dll and the agent host (log: $TVX_BUILD/run-agent-build.log)..."
mkdir -p "$TVX_BUILD"
if ! { tvx_configure && cmake --build "$TVX_BUILD" -j"$(nproc)" --target tvxmhost tvxagenthost tvxstore; } \
    >"$TVX_BUILD/run-agent-build.log" 2>&1; then
  tail -n 40 "$TVX_BUILD/run-agent-build.log"
  echo "run-agent: the build failed" >&2
  exit 1
fi
tvx_wine_prefix
[ $# -gt 0 ] || set -- --passes 2 --timeout 10000
exec "$TVX_WINE" "$TVX_BUILD/bin/tvxagenthost.exe" "$@"
