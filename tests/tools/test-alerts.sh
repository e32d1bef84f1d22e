#!/usr/bin/env bash
# The alert rules that ship in monitoring/: Prometheus' own checker takes
# them, and their unit tests (one host where each rule fires, one where it
# does not) pass.
# Usage: test-alerts.sh MONITORING_DIR
set -uo pipefail
dir=$1
command -v promtool >/dev/null || { echo "promtool not found (Debian package prometheus)" >&2; exit 1; }
cd "$dir" || exit 1
promtool check rules tvxmhost-alerts.yml || exit 1
promtool test rules tvxmhost-alerts.test.yml || exit 1
echo "alerts: every check passed"
