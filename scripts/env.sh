# Shared settings of the project's scripts: where the build and the project's
# own Wine prefix live, and how Wine is started.
#
# Sourcing this file never fails, also under `set -euo pipefail` on a machine
# that has no Wine yet: the scripts source it before they run the installer.
# TVX_WINE is then empty; tvx_require_wine and tvx_require_tools, called after
# the installer, say what is missing and end the script.
TVX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TVX_BUILD=${TVX_BUILD:-$TVX_ROOT/build}
export WINEPREFIX=${WINEPREFIX:-$TVX_BUILD/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}

# Where Debian's wine64 package puts the 64-bit loader.
TVX_WINE_LOADER=/usr/lib/wine/wine64

# Prints why the calling script stops, prefixed with its name, and ends it.
tvx_die() {
  echo "$(basename "$0" .sh): $*" >&2
  exit 1
}

# Finds Wine (the 64-bit loader first, then wine64 or wine on PATH) and the
# Wine server next to it. Sets TVX_WINE and TVX_WINESERVER, empty when there
# is no Wine; returns non-zero then.
tvx_find_wine() {
  TVX_WINE=
  if [ -x "$TVX_WINE_LOADER" ]; then
    TVX_WINE=$TVX_WINE_LOADER
  else
    TVX_WINE=$(command -v wine64 || command -v wine || true)
  fi
  TVX_WINESERVER=
  [ -n "$TVX_WINE" ] || return 1
  TVX_WINESERVER=$(dirname "$TVX_WINE")/wineserver
}

# Ends the calling script with a message when Wine cannot be found. Called
# after the installer has run, so a missing Wine means the install failed.
tvx_require_wine() {
  tvx_find_wine ||
    tvx_die "Wine not found after install: no $TVX_WINE_LOADER and neither wine64 nor wine on PATH" \
      "(install the Debian packages wine64 and wine: bash $TVX_ROOT/scripts/install-deps.sh)"
}

# Ends the calling script with a message naming every build tool still
# missing after the installer ran: Wine, cmake, the POSIX-thread MinGW-w64
# compilers and message compiler, with "gtest" the GoogleTest sources, and
# with "clang" Clang and lld (the test run's second build).
tvx_require_tools() {
  local missing=() tool tools=(cmake x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-g++-posix
    x86_64-w64-mingw32-windres x86_64-w64-mingw32-windmc)
  [[ " $* " == *" clang "* ]] && tools+=(clang clang++ ld.lld)
  for tool in "${tools[@]}"; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if [[ " $* " == *" gtest "* ]] && [ ! -f /usr/src/googletest/CMakeLists.txt ]; then
    missing+=("the GoogleTest sources (/usr/src/googletest)")
  fi
  tvx_require_wine
  [ ${#missing[@]} -eq 0 ] ||
    tvx_die "not found after install: ${missing[*]}" \
      "(bash $TVX_ROOT/scripts/install-deps.sh installs them)"
}

# Sets TVX_JOBS, the number of parallel build jobs: as given, else one per
# processor. Ends the script when it is not a positive whole number.
tvx_set_jobs() {
  TVX_JOBS=${TVX_JOBS:-$(nproc)}
  [[ $TVX_JOBS =~ ^[1-9][0-9]*$ ]] || tvx_die "TVX_JOBS must be a positive whole number, not '$TVX_JOBS'"
}

# Configures the build folder; extra arguments go to cmake.
tvx_configure() {
  local first=()
  # The toolchain is taken when the build folder is made, and kept in its cache.
  [ -f "$TVX_BUILD/CMakeCache.txt" ] ||
    first=(-DCMAKE_TOOLCHAIN_FILE="$TVX_ROOT/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo)
  cmake -S "$TVX_ROOT" -B "$TVX_BUILD" "${first[@]}" "$@"
}

# The Wine server of the project's prefix; tvx_wine_stop ends it and every
# Wine process left in that prefix.
tvx_wine_stop() {
  [ -n "${TVX_WINESERVER:-}" ] && [ -x "$TVX_WINESERVER" ] && "$TVX_WINESERVER" -k 2>/dev/null || true
}

# The debugger that the prefix starts for an unhandled exception. Wine's
# default, winedbg --auto, prints a backtrace and then ends the process with
# a status that is sometimes 0, so that a crash can read as success. A
# debugger that cannot be started makes Wine end the process at once with
# the exception code as its status (0xC0000005 is 5 on the Linux side),
# after its one-line "Unhandled page fault ... at address ..." message.
TVX_WINE_NO_DEBUGGER=tvx-no-debugger
TVX_AEDEBUG_KEY='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'

# Makes an unhandled exception in the prefix end its process with a failure
# status (see above). Cheap when the prefix has the setting already.
tvx_wine_crash_exits() {
  grep -qF "\"Debugger\"=\"$TVX_WINE_NO_DEBUGGER\"" "$WINEPREFIX/system.reg" 2>/dev/null && return 0
  "$TVX_WINE" reg add "$TVX_AEDEBUG_KEY" /v Debugger /t REG_SZ /d "$TVX_WINE_NO_DEBUGGER" /f >/dev/null 2>&1 &&
    "$TVX_WINE" reg add "$TVX_AEDEBUG_KEY" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1
}

# Makes the project's Wine prefix the first time it is needed, and gives an
# older one the crash setting above. Waits until the prefix's Wine server has
# written everything and ended.
tvx_wine_prefix() {
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "Preparing the Wine prefix in $WINEPREFIX (once)..."
    "$TVX_WINE" wineboot -i >/dev/null 2>&1 || true
  fi
  tvx_wine_crash_exits || echo "env.sh: cannot set the crash debugger of $WINEPREFIX: a crash may read as success" >&2
  [ -x "$TVX_WINESERVER" ] && "$TVX_WINESERVER" -w 2>/dev/null || true
}

# Puts the project's SNMP manager library into the system folder of the
# prefix, where the agent loads it from (Wine's own mgmtapi.dll is a stub that
# aborts; Wine loads a native DLL it finds there). A copy that is the same
# stays; a new one is renamed into place, so that a program that has the old
# one loaded keeps its file.
tvx_install_mgmtapi() {
  local dll=$TVX_BUILD/bin/mgmtapi.dll target=$WINEPREFIX/drive_c/windows/system32/mgmtapi.dll
  [ -f "$dll" ] || return 1
  cmp -s "$dll" "$target" && return 0
  cp -f "$dll" "$target.tvx-new" && mv -f "$target.tvx-new" "$target"
}

# Wine as it is now; a shell that sources this file by hand is told when
# there is none yet.
if ! tvx_find_wine && [[ $- == *i* ]]; then
  echo "env.sh: Wine not found; bash $TVX_ROOT/scripts/install-deps.sh installs it" >&2
fi
