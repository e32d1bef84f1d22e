#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, run and test tvxmhost:
# cmake, the POSIX-thread MinGW-w64 cross compilers, Clang and lld (the
# second build of the tree, for the same target), Wine 8, the GoogleTest
# sources, Net-SNMP's snmpd (the SNMP end-to-end tests start their own), and
# clang's sanitizer and libFuzzer runtimes and llvm-symbolizer for the native
# fuzz targets, and Prometheus with its node exporter (promtool checks the
# store reader's metrics; the fleet demo and its test scrape them), and
# iproute2, whose ip brings up the loopback of a test's own network namespace.
# Safe to run again: packages already present are skipped. It says what it
# installs before apt-get starts; every early exit says why on standard error,
# and without root or sudo it prints the command to run instead.
set -euo pipefail

# Prints the usage text.
usage() {
  cat <<'USAGE'
Usage: bash scripts/install-deps.sh

Installs the Debian packages that the build, the tests and the fleet demo
need (apt-get, as root or through sudo), skipping those already present.
It takes no options; without root or sudo it prints the command to run.
USAGE
}
case ${1:-} in
  -h | --help) usage; exit 0 ;;
  '') ;;
  *) usage >&2; echo "install-deps.sh: unknown option $1" >&2; exit 2 ;;
esac

packages=(
  cmake
  make
  g++-mingw-w64-x86-64-posix
  gcc-mingw-w64-x86-64-posix
  mingw-w64-x86-64-dev
  binutils-mingw-w64-x86-64
  clang
  lld
  wine64
  wine
  googletest
  snmpd
  iproute2
  libclang-rt-14-dev
  llvm
  prometheus
  prometheus-node-exporter
)

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

# Prints why the installer stops and ends it.
die() {
  echo "install-deps: $*" >&2
  exit 1
}

# Succeeds when the Debian package named by $1 is installed.
installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
  die "no dpkg-query or apt-get here: this installer needs Debian;" \
    "install by hand what these Debian packages hold: ${packages[*]}"
fi

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -gt 0 ] || exit 0

# The command that installs the missing packages, for the messages below.
as_root_cmd="apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"

if [ "$(id -u)" -eq 0 ]; then
  as_root=(env DEBIAN_FRONTEND=noninteractive)
  how="as root"
elif command -v sudo >/dev/null 2>&1; then
  # sudo drops the caller's environment; env hands the setting to apt-get.
  as_root=(sudo env DEBIAN_FRONTEND=noninteractive)
  how="through sudo"
else
  {
    echo "install-deps: missing packages: ${missing[*]}"
    echo "install-deps: installing them needs root; $(id -un 2>/dev/null || id -u) is not root and there is no sudo."
    echo "install-deps: run as root:"
    echo "  $as_root_cmd"
    echo "install-deps: or, as a user with sudo rights: sudo bash $self"
  } >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]} $how (apt-get update, then apt-get install)"
status=0
"${as_root[@]}" apt-get update -q || status=$?
[ $status -eq 0 ] ||
  echo "install-deps: apt-get update failed (status $status); trying the install with the package lists there are" >&2
status=0
# Another installer that holds the package lock (a second test run, an
# unattended upgrade) is waited for instead of failing this one at once.
"${as_root[@]}" apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}" || status=$?
[ $status -eq 0 ] ||
  die "apt-get install failed (status $status), see above; to install by hand, run as root: $as_root_cmd"

still=()
for p in "${missing[@]}"; do
  installed "$p" || still+=("$p")
done
[ ${#still[@]} -eq 0 ] ||
  die "apt-get finished, but these packages are still not installed: ${still[*]}"
echo "install-deps: installed ${missing[*]}"
