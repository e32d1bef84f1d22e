#!/usr/bin/env bash
# The alert rules that ship in monitoring/: Prometheus' own checker takes
# them, their unit tests (hosts where each rule fires, hosts where it does
# not) pass, and every alert's runbook_url names a section of the README's
# troubleshooting that exists, and tvxstore --check warns at the same
# thresholds as the rules.
# Usage: test-alerts.sh MONITORING_DIR
set -uo pipefail
dir=$1
command -v promtool >/dev/null || { echo "promtool not found (Debian package prometheus)" >&2; exit 1; }
cd "$dir" || exit 1
promtool check rules tvxmhost-alerts.yml || exit 1
promtool test rules tvxmhost-alerts.test.yml || exit 1
readme=../README.md
[ -f "$readme" ] || { echo "no README.md beside $dir" >&2; exit 1; }
failures=0
alerts=$(sed -n 's/^ *- alert: *//p' tvxmhost-alerts.yml)
[ -n "$alerts" ] || { echo "no alert found in tvxmhost-alerts.yml" >&2; exit 1; }
for alert in $alerts; do
  anchor=$(printf '%s' "$alert" | tr 'A-Z' 'a-z')
  # The runbook_url of this alert: the first one after its "- alert:" line.
  url=$(awk -v a="$alert" '$0 ~ "- alert: *" a "$" {found = 1} found && /runbook_url:/ {gsub(/.*runbook_url: *"?|"$/, ""); print; exit}' tvxmhost-alerts.yml)
  [ "$url" = "README.md#$anchor" ] || { echo "$alert: runbook_url is '$url', not README.md#$anchor" >&2; failures=$((failures + 1)); }
  grep -qx "#### $alert" "$readme" || { echo "$alert: the README has no section '#### $alert'" >&2; failures=$((failures + 1)); }
done
# tvxstore --check warns at the rules' thresholds (tools/healthcheck.h).
header=../tools/healthcheck.h
for pair in "kVolumeFullPercent:tvxmhost_volume_used_bytes / tvxmhost_volume_size_bytes >" \
  "kProcessorBusyPercent:tvxmhost_cpu_busy_ratio{window=\"5m\"} >"; do
  constant=${pair%%:*} expr=${pair#*:}
  percent=$(sed -n "s/.*$constant = \([0-9]*\),.*/\1/p" "$header")
  ratio=$(grep -F -- "$expr" tvxmhost-alerts.yml | sed 's/.*> *\([0-9.]*\).*/\1/' | head -n 1)
  [ -n "$percent" ] && [ -n "$ratio" ] && awk -v p="$percent" -v r="$ratio" 'BEGIN { exit !(p / 100 == r) }' ||
    { echo "$constant is '$percent' %, the rule's threshold '$ratio'" >&2; failures=$((failures + 1)); }
done
[ $failures -eq 0 ] || exit 1
echo "alerts: every check passed"
