#!/usr/bin/env bash
# Builds everything and runs every test under Wine.
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$TVX_ROOT/scripts/install-deps.sh"
tvx_configure -DBUILD_TESTING=ON
cmake --build "$TVX_BUILD" -j"$(nproc)"
# Leave no Wine server of the test prefix behind, whatever the outcome.
trap tvx_wine_stop EXIT
ctest --test-dir "$TVX_BUILD" --output-on-failure -j2 --timeout 900
