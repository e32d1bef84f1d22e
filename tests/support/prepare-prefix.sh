#!/usr/bin/env bash
# Prepares the test run's Wine prefixes before any entry runs in them: the
# shared prefix ($WINEPREFIX) that the scenario programs use, with the
# setting that makes a crash end its process with a failure status, and,
# when a template folder is given, a copy of it that run-test.sh makes each
# isolated entry's own prefix from. The copy is taken once the shared
# prefix's Wine server has ended, so that it holds the whole registry, and
# it is never run itself.
#
# Usage: prepare-prefix.sh [TEMPLATE]
set -euo pipefail
source "$(dirname "$0")/../../scripts/env.sh"
tvx_require_wine
template=${1:-}

tvx_wine_prefix
grep -qF "\"Debugger\"=\"$TVX_WINE_NO_DEBUGGER\"" "$WINEPREFIX/system.reg" ||
  tvx_die "the prefix $WINEPREFIX did not take the crash setting ($TVX_AEDEBUG_KEY): a crash could read as success"

if [ -n "$template" ]; then
  rm -rf "$template.new" "$template"
  mkdir -p "$template.new"
  # The server's lock file belongs to the running server, not to the copy.
  (cd "$WINEPREFIX" && tar --exclude=./wineserver -cf - .) | (cd "$template.new" && tar -xpf -) ||
    tvx_die "cannot copy the prefix $WINEPREFIX to $template"
  mv "$template.new" "$template"
fi
echo "prepare-prefix: prefixes ready"
