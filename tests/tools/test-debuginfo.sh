#!/usr/bin/env bash
# The shipped modules are stripped and keep their debug information beside
# them: no DWARF section in the module, a .gnu_debuglink section naming
# <module>.debug with that file's CRC, and that file holding the DWARF. A
# crash report still resolves: the agent host's line for a library whose
# worker crashes ("in tvx_crashing_agent.dll+0x...") is turned back into the
# source line of the faulting write by addr2line through the debug link, and
# the address of tvxmhost.dll's SubServiceControl export into its function
# in frame/control.cpp.
# Usage: test-debuginfo.sh WINE BINDIR SOURCEDIR OBJCOPY OBJDUMP ADDR2LINE
set -uo pipefail
wine=$1 bin=$2 source=$3 objcopy=$4 objdump=$5 addr2line=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../support/checks.sh"
shipped=(tvxmhost.dll zqhstutl.dll mgmtapi.dll tvxagenthost.exe tvxstore.exe)

# The name and CRC-32 that the .gnu_debuglink section of MODULE holds, and
# the CRC-32 of the file it names beside the module: "NAME LINKED ACTUAL"
# (hexadecimal), nothing without a link.
debuglink() {
  local section=$work/debuglink
  rm -f "$section"
  "$objcopy" --dump-section .gnu_debuglink="$section" "$1" "$work/scratch" 2>/dev/null || return 0
  python3 - "$section" "$(dirname "$1")" <<'PY'
import os, struct, sys, zlib
data = open(sys.argv[1], "rb").read()
name = data.split(b"\0", 1)[0].decode()
linked = struct.unpack_from("<I", data, (len(name) + 1 + 3) & ~3)[0]
path = os.path.join(sys.argv[2], name)
actual = zlib.crc32(open(path, "rb").read()) & 0xFFFFFFFF if os.path.exists(path) else 0
print(name, "%08x" % linked, "%08x" % actual)
PY
}

for module in "${shipped[@]}"; do
  file=$bin/$module
  [ -f "$file" ] || { fail "$module: not built in $bin"; continue; }
  sections=$("$objdump" -h "$file")
  if grep -q ' \.debug_' <<<"$sections"; then
    fail "$module: still holds debug sections: $(grep -o '\.debug_[a-z]*' <<<"$sections" | tr '\n' ' ')"
  fi
  read -r name linked actual < <(debuglink "$file")
  if [ "${name:-}" != "$module.debug" ]; then
    fail "$module: its debug link names '${name:-nothing}', not $module.debug"
  elif [ "$linked" != "$actual" ]; then
    fail "$module: its debug link's CRC $linked is not that of $module.debug ($actual)"
  fi
  "$objdump" -h "$file.debug" 2>/dev/null | grep -q ' \.debug_info ' ||
    fail "$module.debug: no .debug_info section"
done

# The image base of a module, for turning module+offset into an address.
image_base() {
  "$objdump" -p "$1" | awk '$1 == "ImageBase" { print $2 }'
}

# The crash of the stand-in library's worker, as the agent host reports it.
output=$("$wine" "$bin/tvxagenthost.exe" --dll "$("$wine" winepath -w "$bin/tvx_crashing_agent.dll" 2>/dev/null)" \
  --passes 0 2>&1 | tr -d '\r')
status=$?
echo "$output"
offset=$(grep -o 'in tvx_crashing_agent\.dll+0x[0-9a-fA-F]*' <<<"$output" | head -n 1 | sed 's/.*+//')
if [ -z "$offset" ]; then
  fail "the agent host's crash line names no offset in tvx_crashing_agent.dll (status $status)"
else
  address=$(printf '0x%x' $((0x$(image_base "$bin/tvx_crashing_agent.dll") + offset)))
  resolved=$("$addr2line" -f -e "$bin/tvx_crashing_agent.dll" "$address" | tr '\n' ' ')
  want=$(grep -n '\*nowhere = 1;' "$source/tests/tools/crashing_agent.cpp" | cut -d: -f1)
  echo "crash at tvx_crashing_agent.dll+$offset = $address: $resolved"
  [[ $resolved == *"CrashingWorker"*"crashing_agent.cpp:$want"* ]] ||
    fail "the crash at +$offset resolves to '$resolved', not CrashingWorker at crashing_agent.cpp:$want"
fi

# An export of the shipped agent library, from the stripped module's export
# table (its RVA) to its function and file through the debug link.
rva=$("$objdump" -p "$bin/tvxmhost.dll" | awk '
  /^Export Address Table/ { eat = 1; next }
  /^\[Ordinal\/Name Pointer\] Table/ { eat = 0; names = 1; next }
  /^$/ { eat = 0; names = 0 }
  eat && match($0, /\] [0-9a-fA-F]+ Export RVA/) { split(substr($0, RSTART + 2), f, " "); rvas[n++] = f[1] }
  names && $NF == "SubServiceControl" { match($0, /[0-9]+/); print rvas[substr($0, RSTART, RLENGTH) + 0]; exit }')
if [ -z "$rva" ]; then
  fail "tvxmhost.dll's export table has no SubServiceControl"
else
  address=$(printf '0x%x' $((0x$(image_base "$bin/tvxmhost.dll") + 0x$rva)))
  resolved=$("$addr2line" -f -e "$bin/tvxmhost.dll" "$address" | tr '\n' ' ')
  echo "SubServiceControl at RVA 0x$rva = $address: $resolved"
  [[ $resolved == "SubServiceControl "*"frame/control.cpp:"[0-9]* ]] ||
    fail "tvxmhost.dll's SubServiceControl resolves to '$resolved', not to frame/control.cpp"
fi

[ "$failures" -eq 0 ] || { echo "debuginfo: $failures check(s) failed" >&2; exit 1; }
echo "debuginfo: every check passed"
