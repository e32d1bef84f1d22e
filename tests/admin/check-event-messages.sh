#!/usr/bin/env bash
# The build-time guard of the message table: the generator
# (cmake/event-messages.cmake) must stop the build on an event entry without
# a usable message, on a code whose severity bits disagree with its listed
# severity, and on a code listed twice, and must write one message per
# entry, with the code's id parts, otherwise.
# Usage: check-event-messages.sh CXX SOURCE_DIR [CXX_ARGS]
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: check-event-messages.sh CXX SOURCE_DIR [CXX_ARGS]" >&2; exit 2; }
cxx=$1 src=$2 cxx_args=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bad=0

# Runs the generator on a list of entries ($2, the body of TVX_EVENTS) and
# checks its status ($1: ok or fail) and, when failing, that it says $3.
check() {
  local want=$1 entries=$2 says=${3:-}
  printf '#define TVX_EVENTS(X) %s\n#define TVX_MC_ENTRY(name, code, severity, message) tvxmc_begin name code severity message tvxmc_end\nTVX_EVENTS(TVX_MC_ENTRY)\n' \
    "$entries" >"$work/input.h"
  rm -f "$work/out.mc"
  cmake -DCXX="$cxx" -DCXX_ARGS="$cxx_args" -DSOURCE_DIR="$src" -DINPUT="$work/input.h" -DOUTPUT="$work/out.mc" \
    -P "$src/cmake/event-messages.cmake" >"$work/log" 2>&1
  local status=$?
  if [ "$want" = ok ] && [ $status -ne 0 ]; then
    echo "FAIL: the generator refused a good list: $entries"; cat "$work/log"; bad=1
  elif [ "$want" = fail ] && [ $status -eq 0 ]; then
    echo "FAIL: the generator took a bad list: $entries"; bad=1
  elif [ "$want" = fail ] && ! tr -s ' \n' '  ' <"$work/log" | grep -qF -- "$says"; then
    echo "FAIL: the generator's refusal of $entries does not say '$says':"; cat "$work/log"; bad=1
  fi
}

check fail 'X(kEvA, 0x84350801, Error, "")' "has an empty message"
check fail 'X(kEvA, 0x84350801, Error, "   ")' "has an empty message"
check fail 'X(kEvA, 0x84350801, Error, )' "has no message text"
check fail 'X(kEvA, 0x84350801, "text")' "the preprocessor failed"
check fail 'X(kEvA, 801, Error, "text")' "not X(name, code, severity"
check fail 'X(kEvA, 0x84350801, Error, 42)' "has no message text"
check fail 'X(kEvA, 0x04350801, Error, "text")' "does not carry the bits of severity Error"
check fail 'X(kEvA, 0x84350801, Informational, "text")' "does not carry the bits of severity Informational"
check fail 'X(kEvA, 0xC4350801, Error, "text")' "does not carry the bits of severity Error"
check fail 'X(kEvA, 0x84350801, Warning, "text")' "neither Error nor Informational"
check fail 'X(kEvA, 0x84350801, Error, "a") X(kEvB, 0x84350801, Error, "b")' "listed twice"
check fail 'X(kEvA, 0x84350801, Error, "100%% sure %4")' "a % sequence other than"
check fail 'X(kEvA, 0x84350801, Error, "tab\there")' "an escape other than"
check fail '' "no event entries"

# A good list: both severities, joined literals, the two escapes.
check ok 'X(kEvA, 0x84350801, Error, "Key \"%2\" " "(error %3).") X(kEvB, 0x04350844, Informational, "HKEY_LOCAL_MACHINE\\%2; %%")'
if [ $bad -eq 0 ]; then
  for line in "MessageId=0x801" "Severity=Error" "Facility=Facility435" "SymbolicName=TVX_MSG_kEvA" \
    'Key "%2" (error %3).' "MessageId=0x844" "Severity=Informational" 'HKEY_LOCAL_MACHINE\%2; %%' \
    "SeverityNames=(Informational=0x0:TVX_SEVERITY_INFORMATIONAL Error=0x2:TVX_SEVERITY_ERROR)"; do
    grep -qxF -- "$line" "$work/out.mc" || { echo "FAIL: the message source lacks the line: $line"; bad=1; }
  done
  [ $bad -eq 0 ] || cat "$work/out.mc"
fi
[ $bad -eq 0 ] && echo "event-messages: every case as expected"
exit $bad
