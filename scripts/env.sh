# Shared settings of the project's scripts: where the build and the project's
# own Wine prefix live, and how Wine is started.
TVX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TVX_BUILD=${TVX_BUILD:-$TVX_ROOT/build}
TVX_WINE=/usr/lib/wine/wine64
[ -x "$TVX_WINE" ] || TVX_WINE=$(command -v wine64 || command -v wine)
export WINEPREFIX=${WINEPREFIX:-$TVX_BUILD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

tvx_configure() {
  local first=()
  # The toolchain is taken when the build folder is made, and kept in its cache.
  [ -f "$TVX_BUILD/CMakeCache.txt" ] ||
    first=(-DCMAKE_TOOLCHAIN_FILE="$TVX_ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  cmake -S "$TVX_ROOT" -B "$TVX_BUILD" "${first[@]}" "$@"
}

# The Wine server of the project's prefix; tvx_wine_stop ends it and every
# Wine process left in that prefix.
TVX_WINESERVER=$(dirname "$TVX_WINE")/wineserver
tvx_wine_stop() {
  [ -x "$TVX_WINESERVER" ] && "$TVX_WINESERVER" -k 2>/dev/null || true
}

tvx_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Preparing the Wine prefix in $WINEPREFIX (once)..."
    "$TVX_WINE" wineboot -i >/dev/null 2>&1 || true
    [ -x "$TVX_WINESERVER" ] && "$TVX_WINESERVER" -w 2>/dev/null || true
  fi
}
