#!/usr/bin/env bash
# zvq of 100,000 steps (20,000 jobs of 5) end to end, to a file: the central
# manager beside the stand-in master and a stand-in schedd that submits the
# jobs (no machines: every step stays idle), first with the query helper
# answering (QRYHELPER_ENABLED=1, Zorv_qryhelper beside it), then with the
# helper down (the central manager answers itself). Prints the wall-clock
# time of each run of "zvq > file".
#   bash bench/zvq_query.sh [JOBS] [STEPS] [RUNS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${1:-20000}
steps=${2:-5}
runs=${3:-3}
dir=$(bash "$top/scripts/build.sh" Zorv_negotiator Zorv_qryhelper Zorv_standin_master Zorv_standin_schedd zvq | tail -n 1)

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-zvqbench-XXXXXX")
mdir="$work/munge"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
    bash "$top/scripts/munged.sh" stop "$mdir" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT
export ZORV_MUNGE_SOCKET=$(bash "$top/scripts/munged.sh" start "$mdir")

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("",0)); print(s.getsockname()[1])'; }
stream=$(port); collector=$(port); master=$(port); schedd=$(port); startd=$(port)
mkdir -p "$work/log" "$work/comm"
host=$(hostname)
me=$(id -un)
cat > "$work/Zorv_admin" <<ADMIN
$host: type = machine
    central_manager = true
    schedd_host = true
    schedd_runs_here = true
    startd_runs_here = false
small: type = class
alice: type = user
    default_class = small
staff: type = group
ADMIN
cat > "$work/Zorv_config" <<CONFIG
LOG = $work/log
COMM = $work/comm
ADMIN_FILE = $work/Zorv_admin
ZORV_USERID = $me
ZORV_ADMIN = $me
NEGOTIATOR_STREAM_PORT = $stream
NEGOTIATOR_COLLECTOR_PORT = $collector
MASTER_STREAM_PORT = $master
SCHEDD_STREAM_PORT = $schedd
STARTD_STREAM_PORT = $startd
NEGOTIATOR_INTERVAL = 5
MAX_REQUEST_SIZE = 1G
REQUEST_TIMEOUT = 300
CONFIG
export ZORV_CONFIG="$work/Zorv_config"

"$dir/tools/Zorv_standin_master" "$master" "$work/master.rec" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -s "$work/master.rec.port" ] && break; sleep 0.1; done
QRYHELPER_ENABLED=1 "$dir/cm/programs/Zorv_negotiator" >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 100); do grep -q "Dispatching" "$work/log/NegotiatorLog" 2>/dev/null && break; sleep 0.1; done
"$dir/tools/Zorv_standin_schedd" --negotiator "$stream" --jobs "$jobs" --steps "$steps" "$schedd" "$work/schedd.rec" \
    >/dev/null 2>&1 & pids+=($!)
total=$((jobs * steps))
for _ in $(seq 600); do
    n=$("$dir/commands/zvq/zvq" -r %id 2>/dev/null | wc -l || true)
    [ "$n" -ge "$total" ] && break
    sleep 0.5
done
echo "$n steps in the central manager's queue"
QRYHELPER_INTERVAL=5 "$dir/cm/programs/Zorv_qryhelper" >/dev/null 2>&1 & helper=$!; pids+=($helper)
hlog="$work/log/NegotiatorLog.qryhelper"
for _ in $(seq 600); do [ "$(grep -c "Get updated jobs from CM." "$hlog" 2>/dev/null || echo 0)" -ge 2 ] && break; sleep 0.2; done

timed() {
    local s e
    s=$(date +%s.%N)
    "$dir/commands/zvq/zvq" > "$work/zvq.out"
    e=$(date +%s.%N)
    printf "%.3f s, %d lines, last: %s\n" "$(echo "$e - $s" | bc)" "$(wc -l < "$work/zvq.out")" "$(tail -n 1 "$work/zvq.out")"
}
echo "---- zvq > file, answered by the query helper"
for _ in $(seq "$runs"); do timed; done
grep -c "zvq: by .*: start" "$hlog" | sed 's/$/ queries answered by the helper/'
kill -TERM "$helper"; wait "$helper" 2>/dev/null || true
echo "---- zvq > file, answered by the central manager (helper down)"
for _ in $(seq "$runs"); do timed; done
