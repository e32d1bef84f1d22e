#!/usr/bin/env bash
# Checks the include rules of the source tree: a folder includes only from the
# floors below it (see the layout table of the README). Prints every include
# that breaks a rule, with its file and line, and fails when there is one.
# Usage: check-layout.sh [source-root]
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root" || { echo "check-layout: no source tree at $root" >&2; exit 1; }

collectors="identity cpu filesys software clients mibstatus"

# The project folders that each folder may include (besides itself).
allowed() {
  case $1 in
    frame) echo "contract zqhstutl platform store $collectors" ;;
    identity|cpu|filesys|software|clients|mibstatus) echo "contract platform store" ;;
    store) echo "contract platform" ;;
    platform) echo "contract zqhstutl" ;;
    zqhstutl) echo "contract" ;;
    contract) echo "" ;;
    tools) echo "contract" ;;
    resources) echo "contract" ;;
    mgmtapi) echo "contract" ;;
    *) echo "*" ;;
  esac
}

# The standard headers the contract may use: it must build with any host
# compiler, without the Windows headers.
contract_std='^(stddef|stdint|stdio|string|stdbool|limits|assert)\.h$|^c(stddef|stdint|stdio|string|limits|assert)$|^(array|type_traits)$'

include_re='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]+)[">]'

bad=0
while IFS= read -r -d '' file; do
  folder=${file%%/*}
  ok=$(allowed "$folder")
  [ "$ok" = "*" ] && continue
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    [[ $line =~ $include_re ]] || continue
    kind=${BASH_REMATCH[1]} target=${BASH_REMATCH[2]}
    if [ "$kind" = "<" ]; then
      if [ "$folder" = contract ] && ! [[ $target =~ $contract_std ]]; then
        echo "$file:$lineno: the contract includes <$target>; it may use standard headers only" >&2
        bad=1
      fi
      continue
    fi
    case $target in
      */*) to=${target%%/*} ;;
      *) continue ;;   # a header of the same folder
    esac
    [ "$to" = "$folder" ] && continue
    if ! [[ " $ok " == *" $to "* ]]; then
      echo "$file:$lineno: $folder/ includes \"$target\"; $folder/ may include only: ${ok:-nothing of the project}" >&2
      bad=1
    fi
  done <"$file"
done < <(find . -path ./build -prune -o -path './tests' -prune -o -path './bench' -prune -o \
           -type f \( -name '*.h' -o -name '*.c' -o -name '*.cpp' -o -name '*.rc' \) -printf '%P\0')

if [ $bad -ne 0 ]; then
  echo "check-layout: include rules broken (see above)" >&2
  exit 1
fi
echo "check-layout: every include follows the layout rules"
