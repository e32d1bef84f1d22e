#!/usr/bin/env bash
# Builds everything and runs every test under Wine. It installs what the
# machine lacks first, and only then looks for Wine and the compilers.
# TVX_JOBS sets the number of build jobs (default: one per processor).
set -euo pipefail
# Prints the usage text.
usage() {
  cat <<'USAGE'
Usage: bash scripts/test.sh

Installs what the machine lacks (scripts/install-deps.sh), builds everything
in the build folder and runs every test under Wine with ctest. It takes no
options; the environment sets:
  TVX_JOBS   build jobs (default: one per processor); ctest runs twice as
             many entries at once, at least eight
  TVX_BUILD  the build folder (default: build)
USAGE
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  '') ;;
  *) usage >&2; echo "test.sh: unknown option $1" >&2; exit 2 ;;
esac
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
