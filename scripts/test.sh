#!/usr/bin/env bash
# Builds everything and runs every test under Wine. It installs what the
# machine lacks first, and only then looks for Wine and the compilers.
# TVX_JOBS sets the number of build jobs (default: one per processor).
set -euo pipefail
source "$(dirname "$0")/env.sh"
bash "$TVX_ROOT/scripts/install-deps.sh" ||
  tvx_die "installing what the build needs failed (status $?, see above): nothing was built or tested"
tvx_require_tools gtest clang
tvx_set_jobs
# The Clang build, run as a test, takes the same number of jobs.
export TVX_JOBS
tvx_configure -DBUILD_TESTING=ON || tvx_die "configuring the build folder $TVX_BUILD failed (see above)"
cmake --build "$TVX_BUILD" -j"$TVX_JOBS" || tvx_die "the build failed (see above)"
# Leave no Wine server of the test prefix behind, whatever the outcome.
trap tvx_wine_stop EXIT
# Most entries wait (for a timed pass a minute after run, for a soak), each
# in a Wine prefix of its own: run twice as many side by side as there are
# build jobs, and at least eight, so that the waits overlap each other and
# the entries that compute.
tests_at_once=$((TVX_JOBS * 2 > 8 ? TVX_JOBS * 2 : 8))
status=0
ctest --test-dir "$TVX_BUILD" --output-on-failure -j"$tests_at_once" --timeout 900 || status=$?
[ $status -eq 0 ] || tvx_die "ctest failed (status $status): see the failed tests above"
