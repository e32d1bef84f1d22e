#!/usr/bin/env bash
# The fleet demo: the agent under Wine in the agent host, the store reader
# writing its metrics every few seconds into a folder (tvxstore --textfile
# DIR --every SECONDS), Debian's Prometheus node exporter with its textfile
# collector on that folder, and Debian's Prometheus scraping the exporter;
# all on 127.0.0.1, on free ports. It prints the Prometheus address and a
# query to try, and Ctrl-C stops everything. It builds first and installs
# what the machine lacks, as scripts/run-agent.sh does.
#
# The rules of monitoring/tvxmhost-alerts.yml are loaded; once the agent
# ends (Ctrl-C to its process, whose id the demo prints), the demo goes on,
# so that its alerts can be seen to fire. Options: see usage below.
set -euo pipefail
source "$(dirname "$0")/env.sh"

# Prints the usage text.
usage() {
  cat <<'EOF'
Usage: scripts/run-fleet-demo.sh [--scrape-interval SECONDS] [--every SECONDS]
                                 [--no-build] [--ready-file PATH]

Runs the agent under Wine in the agent host, the store reader writing its
metrics every few seconds (tvxstore --textfile DIR --every SECONDS), the
Prometheus node exporter with its textfile collector on DIR, and Prometheus
scraping the exporter with the alert rules of monitoring/tvxmhost-alerts.yml;
all on 127.0.0.1, on free ports. Ctrl-C stops everything.

  --scrape-interval SECONDS  Prometheus' scrape and rule interval (default 5)
  --every SECONDS            the store reader's interval, 1 to 86400 (default 5)
  --no-build                 use the build folder as it is (no install, no build)
  --ready-file PATH          write the Prometheus address there once it answers
  --help                     show this text
EOF
}

build=1 scrape=5 every=5 ready=
while [ $# -gt 0 ]; do
  case $1 in
    --no-build) build=0 ;;
    --scrape-interval) [ $# -ge 2 ] || tvx_die "--scrape-interval needs a number of seconds"; scrape=$2; shift ;;
    --every) [ $# -ge 2 ] || tvx_die "--every needs a number of seconds"; every=$2; shift ;;
    --ready-file) [ $# -ge 2 ] || tvx_die "--ready-file needs a path"; ready=$2; shift ;;
    -h | --help) usage; exit 0 ;;
    *) tvx_die "unknown option $1 (see --help)" ;;
  esac
  shift
done
[[ $scrape =~ ^[1-9][0-9]*$ ]] || tvx_die "--scrape-interval takes whole seconds, not '$scrape'"
[[ $every =~ ^[1-9][0-9]*$ ]] || tvx_die "--every takes whole seconds, not '$every'"
# The store reader's own bounds of --every (tvxstore.exe: 1 to 86400), checked
# before anything is built or started.
[ ${#every} -le 5 ] && [ "$every" -le 86400 ] ||
  tvx_die "--every takes 1 to 86400 seconds (the store reader's bounds), not '$every'"

if [ $build -eq 1 ]; then
  bash "$TVX_ROOT/scripts/install-deps.sh" ||
    tvx_die "installing what the build needs failed (status $?, see above): nothing was built"
  tvx_require_tools
  tvx_set_jobs
  echo "Building tvxmhost.dll, the agent host and the store reader (log: $TVX_BUILD/run-fleet-build.log)..."
  mkdir -p "$TVX_BUILD" || tvx_die "cannot make the build folder $TVX_BUILD"
  if ! { tvx_configure && cmake --build "$TVX_BUILD" -j"$TVX_JOBS" --target tvxmhost tvxagenthost tvxstore mgmtapi; } \
      >"$TVX_BUILD/run-fleet-build.log" 2>&1; then
    tail -n 40 "$TVX_BUILD/run-fleet-build.log" >&2
    tvx_die "the build failed (log: $TVX_BUILD/run-fleet-build.log)"
  fi
  tvx_wine_prefix
  tvx_install_mgmtapi || tvx_die "cannot put mgmtapi.dll into the system folder of the Wine prefix $WINEPREFIX"
else
  tvx_require_wine
fi
for tool in prometheus prometheus-node-exporter promtool; do
  command -v "$tool" >/dev/null 2>&1 ||
    tvx_die "$tool not found (Debian packages prometheus and prometheus-node-exporter; bash $TVX_ROOT/scripts/install-deps.sh installs them)"
done
for program in tvxagenthost.exe tvxstore.exe tvxmhost.dll; do
  [ -f "$TVX_BUILD/bin/$program" ] || tvx_die "$TVX_BUILD/bin/$program is missing: build first (without --no-build)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tvx-fleet.XXXXXX") || tvx_die "cannot make a temporary folder"
textdir=$work/textfile
mkdir "$textdir"
agent= reader= exporter= prom=

# Ends one process of ours: the signal, then up to 30 s, then SIGKILL.
stop_one() {
  local pid=$1 signal=$2 i
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -"$signal" "$pid" 2>/dev/null || true
  for ((i = 0; i < 60; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

# Stops everything this script started, the scrapers first, then the
# reader and the agent (Ctrl-C for them, so that the agent stops cleanly).
cleanup() {
  trap - EXIT INT TERM
  echo "Stopping Prometheus, the node exporter, the store reader and the agent..."
  stop_one "$prom" TERM
  stop_one "$exporter" TERM
  stop_one "$reader" INT
  stop_one "$agent" INT
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Succeeds when something answers on 127.0.0.1:$1.
answers() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# Starts a server on a free port: picks a port nobody answers on, runs the
# command with PORT in its arguments replaced by it, and waits until it
# answers there; another port when it could not bind. Sets started_pid and
# started_port.
start_listening() {
  local name=$1 log=$2 attempt port i args arg
  shift 2
  for ((attempt = 0; attempt < 10; attempt++)); do
    port=$((20000 + RANDOM % 40000))
    answers "$port" && continue
    args=()
    for arg in "$@"; do args+=("${arg//PORT/$port}"); done
    "${args[@]}" >>"$log" 2>&1 &
    started_pid=$!
    for ((i = 0; i < 60; i++)); do
      kill -0 "$started_pid" 2>/dev/null || break
      if answers "$port"; then
        sleep 0.5
        if kill -0 "$started_pid" 2>/dev/null; then
          started_port=$port
          return 0
        fi
        break
      fi
      sleep 0.5
    done
    stop_one "$started_pid" TERM
  done
  tail -n 20 "$log" >&2
  tvx_die "$name did not start on any free port (log above)"
}

# The text folder as Wine names it, asked before the agent starts Wine; a
# failure says why instead of ending the script silently (set -e).
windir=$("$TVX_WINE" winepath -w "$textdir" 2>"$work/winepath.log" | tr -d '\r') || true
[ -n "$windir" ] || tvx_die "winepath cannot name $textdir for Wine: $(tail -n 5 "$work/winepath.log")"
echo "Starting the agent under Wine (log: $work/agent.log)..."
"$TVX_WINE" "$TVX_BUILD/bin/tvxagenthost.exe" >"$work/agent.log" 2>&1 &
agent=$!
"$TVX_WINE" "$TVX_BUILD/bin/tvxstore.exe" --textfile "$windir" --every "$every" >"$work/reader.log" 2>&1 &
reader=$!

start_listening "the node exporter" "$work/exporter.log" prometheus-node-exporter \
  --web.listen-address=127.0.0.1:PORT --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$textdir"
exporter=$started_pid exporter_port=$started_port

cp "$TVX_ROOT/monitoring/tvxmhost-alerts.yml" "$work/tvxmhost-alerts.yml" ||
  tvx_die "cannot copy the alert rules of $TVX_ROOT/monitoring"
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: ${scrape}s
  evaluation_interval: ${scrape}s
rule_files:
  - tvxmhost-alerts.yml
scrape_configs:
  - job_name: tvxmhost
    static_configs:
      - targets: ['127.0.0.1:$exporter_port']
EOF
promtool check config "$work/prometheus.yml" >"$work/promtool.log" 2>&1 ||
  { cat "$work/promtool.log" >&2; tvx_die "the Prometheus configuration is refused"; }
start_listening "Prometheus" "$work/prometheus.log" prometheus --config.file="$work/prometheus.yml" \
  --storage.tsdb.path="$work/data" --web.listen-address=127.0.0.1:PORT
prom=$started_pid prom_port=$started_port

url=http://127.0.0.1:$prom_port
cat <<EOF

Prometheus:     $url/
Node exporter:  http://127.0.0.1:$exporter_port/metrics (textfile collector on $textdir)
The store reader writes $textdir/tvxmhost.prom every $every s; Prometheus scrapes every $scrape s.
The processor figures come with the first timed pass, a minute after the start.

The agent runs as process $agent: kill -INT $agent stops it, and the demo goes
on; its alerts ($url/alerts) then fire: TvxmhostAgentNotRunning after a
minute, TvxmhostAgentStale once no pass came for three intervals.

A query to try ($url/graph):
  tvxmhost_cpu_busy_ratio{window="1m"}
  count(tvxmhost_cpu_busy_ratio{window="1m"})      (the host's processors)
  tvxmhost_volume_size_bytes - tvxmhost_volume_used_bytes
  time() - tvxmhost_last_pass_timestamp_seconds   (seconds since the last pass)
  count by (instance) ({__name__=~"tvxmhost_.+"})  (series per host, for sizing)
or from a shell:
  promtool query instant $url 'count(tvxmhost_cpu_busy_ratio{window="1m"})'

Ctrl-C stops everything.
EOF
if [ -n "$ready" ]; then
  echo "$url" >"$ready.tmp" && mv -f "$ready.tmp" "$ready"
fi

# Runs until Ctrl-C, or until a part of the demo ends by itself; the agent
# may end (its alerts are then what the demo shows).
while true; do
  if [ -n "$agent" ] && ! kill -0 "$agent" 2>/dev/null; then
    wait "$agent" 2>/dev/null || true
    echo "The agent has ended (its log: $work/agent.log); the store reader, the exporter and Prometheus go on."
    agent=
  fi
  for part in reader exporter prom; do
    if ! kill -0 "${!part}" 2>/dev/null; then
      echo "The $part process has ended; its log:" >&2
      case $part in
        reader) tail -n 20 "$work/reader.log" >&2 ;;
        exporter) tail -n 20 "$work/exporter.log" >&2 ;;
        prom) tail -n 20 "$work/prometheus.log" >&2 ;;
      esac
      exit 1
    fi
  done
  sleep 1
done
