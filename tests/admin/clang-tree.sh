#!/usr/bin/env bash
# The Clang build of the whole tree, beside the GCC one that runs it:
#   clang-tree.sh SOURCE TREE build          configure TREE with the Clang
#       toolchain file (warnings are errors) and build every target
#   clang-tree.sh SOURCE TREE test REGEX     run the tests of TREE that REGEX
#       names, in TREE's own Wine prefix
# TVX_JOBS sets the number of build jobs (default: one per processor).
set -uo pipefail
[ $# -ge 3 ] || { echo "usage: clang-tree.sh SOURCE TREE build|test [REGEX]" >&2; exit 2; }
src=$1 tree=$2 mode=$3

case $mode in
  build)
    missing=()
    for tool in clang clang++ ld.lld; do
      command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
    done
    [ ${#missing[@]} -eq 0 ] ||
      { echo "clang-tree: not found: ${missing[*]} (bash $src/scripts/install-deps.sh installs clang and lld)" >&2; exit 1; }
    cmake -S "$src" -B "$tree" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/clang-mingw-w64-x86_64.cmake" \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTVX_WARNINGS_AS_ERRORS=ON >/dev/null ||
      { echo "clang-tree: configuring $tree with Clang failed (run the command above by hand to see why)" >&2; exit 1; }
    cmake --build "$tree" -j"${TVX_JOBS:-$(nproc)}" ||
      { echo "clang-tree: the Clang build failed (see above); a warning counts as an error" >&2; exit 1; }
    echo "clang-tree: the build is done"
    ;;
  test)
    [ $# -eq 4 ] || { echo "usage: clang-tree.sh SOURCE TREE test REGEX" >&2; exit 2; }
    [ -f "$tree/CTestTestfile.cmake" ] || { echo "clang-tree: no Clang build in $tree" >&2; exit 1; }
    ctest --test-dir "$tree" --output-on-failure -R "$4" --timeout 600
    ;;
  *)
    echo "clang-tree: unknown mode $mode" >&2
    exit 2
    ;;
esac
