#!/usr/bin/env bash
# Runs the same load scenarios against Brontel and Debian's mosquitto on
# loopback, alternating A B A B, and prints medians (min..max) and the ratio
# Brontel/mosquitto. Each run gets a freshly started broker. Brontel runs every
# scenario twice: at its default options ("brontel", the write delay -pf left at
# its default) and with the write delay off ("brontel-pf0"); the ratio compares
# the default run with mosquitto. QoS 1 publishers keep at most 20 PUBLISH
# packets unacknowledged (--inflight), like common client libraries.
#
#   bench/compare.sh            # full comparison, 3 runs each, 10 s per run
#   RUNS=5 DURATION=5 bench/compare.sh
#   SCENARIOS="fanin-q0 conn" bench/compare.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${RUNS:-3}
DURATION=${DURATION:-10}
BUILD=${BUILD:-$root/build}
SCENARIOS=${SCENARIOS:-"fanin-q0 fanin-q1 fanout-q0 pairs-q0 pairs-q1 conn lat-fanin-q0 lat-pairs-q1"}

# Configures the build dir when needed and builds just the two programs used.
make -C "$root" --no-print-directory deps "$BUILD/build.ninja" BUILD="$BUILD" >/dev/null
cmake --build "$BUILD" -j 2 --target brontel brontel-bench >/dev/null
bench="$BUILD/bench/brontel-bench"
brontel="$BUILD/src/brontel"
command -v mosquitto >/dev/null || { echo "mosquitto is not installed (make deps)" >&2; exit 1; }
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
results="$work/results.jsonl"
broker_pid=""
cleanup() {
  [ -n "$broker_pid" ] && kill "$broker_pid" 2>/dev/null && wait "$broker_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "broker did not open port $1" >&2
  return 1
}

# start_broker NAME [PF]: starts a fresh broker, sets broker_pid and port;
# Brontel gets -pf PF when PF is given, else its default.
start_broker() {
  port=$(free_port)
  local dir="$work/$1-$RANDOM"
  mkdir -p "$dir"
  if [ "$1" = mosquitto ]; then
    printf 'listener %s 127.0.0.1\nallow_anonymous true\nset_tcp_nodelay true\nmax_queued_messages 100000\n' \
      "$port" >"$dir/mosquitto.conf"
    mosquitto -c "$dir/mosquitto.conf" >"$dir/log" 2>&1 &
  else
    ln -s "$brontel" "$dir/brontel"
    local pf=()
    [ -n "${2:-}" ] && pf=(-pf "$2")
    "$dir/brontel" -l "127.0.0.1:$port" -hl "127.0.0.1:$(free_port)" -cl "127.0.0.1:$(free_port)" \
      -csp "$(free_port)" -crp "$(free_port)" "${pf[@]}" >"$dir/log" 2>&1 &
  fi
  broker_pid=$!
  wait_port "$port"
}

stop_broker() {
  kill "$broker_pid" 2>/dev/null || true
  wait "$broker_pid" 2>/dev/null || true
  broker_pid=""
}

# Arguments of the load generator per scenario.
scenario_args() {
  case "$1" in
    fanin-q0) echo "--scenario fanin --qos 0 --publishers 10" ;;
    fanin-q1) echo "--scenario fanin --qos 1 --publishers 10" ;;
    fanout-q0) echo "--scenario fanout --qos 0 --subscribers 100" ;;
    pairs-q0) echo "--scenario pairs --qos 0 --publishers 50" ;;
    pairs-q1) echo "--scenario pairs --qos 1 --publishers 50" ;;
    conn) echo "--scenario conn --conns 5000 --concurrent 64 --hold 2" ;;
    lat-fanin-q0) echo "--scenario fanin --qos 0 --publishers 10 --rate 20000" ;;
    lat-pairs-q1) echo "--scenario pairs --qos 1 --publishers 50 --rate 20000" ;;
    *) echo "unknown scenario $1" >&2; exit 2 ;;
  esac
}

for sc in $SCENARIOS; do
  for run in $(seq 1 "$RUNS"); do
    for v in brontel brontel-pf0 mosquitto; do
      case "$v" in
        brontel) start_broker brontel ;;
        brontel-pf0) start_broker brontel 0 ;;
        mosquitto) start_broker mosquitto ;;
      esac
      echo "== $sc run $run: $v" >&2
      # shellcheck disable=SC2046
      "$bench" --port "$port" --pid "$broker_pid" --duration "$DURATION" --label "$v" \
        --tag "$sc" $(scenario_args "$sc") | sed -n 's/^RESULT //p' >>"$results" || true
      stop_broker
    done
  done
done

/usr/bin/python3 - "$results" <<'PY'
import json, sys, statistics
rows = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
by = {}
for r in rows:
    by.setdefault((r["tag"], r["label"]), []).append(r)
def fmt(vals):
    m = statistics.median(vals)
    return f"{m:,.0f} ({min(vals):,.0f}..{max(vals):,.0f})"
metrics = {
    "conn": [("connects_per_s", "connects/s"), ("connack_p50_us", "CONNACK p50"),
             ("connack_p99_us", "CONNACK p99"), ("broker_cpu_us_per_conn", "cpu us/conn"),
             ("rss_per_conn_kb", "KiB/conn")],
}
default = [("delivered_per_s", "delivered/s"), ("p50_us", "p50 us"), ("p99_us", "p99 us"),
           ("loss_pct", "loss %"), ("duplicates", "dups"), ("reordered", "reordered"),
           ("broker_cpu_pct", "cpu %"), ("broker_cpu_us_per_msg", "cpu us/msg")]
fractional = ("loss_pct", "rss_per_conn_kb", "broker_cpu_us_per_msg")
print(f"{'scenario':<14} {'metric':<12} {'brontel':>28} {'brontel-pf0':>28} {'mosquitto':>28} {'ratio':>7}")
for tag in dict.fromkeys(r["tag"] for r in rows):
    for key, title in metrics.get(tag, default):
        cells, med = [], {}
        for label in ("brontel", "brontel-pf0", "mosquitto"):
            rs = by.get((tag, label))
            if not rs:
                cells.append(""); continue
            vals = [float(r[key]) for r in rs]
            med[label] = statistics.median(vals)
            cells.append(fmt(vals) if key not in fractional else
                         f"{med[label]:.3f} ({min(vals):.3f}..{max(vals):.3f})")
        ratio = ""
        if med.get("mosquitto") and "brontel" in med:
            ratio = f"{med['brontel'] / med['mosquitto']:.2f}"
        print(f"{tag:<14} {title:<12} {cells[0]:>28} {cells[1]:>28} {cells[2]:>28} {ratio:>7}")
PY
