#!/usr/bin/env bash
# Installs what is missing, builds Zorv and runs the main job: the central
# manager Zorv_negotiator with the sample configuration (etc/), beside a
# stand-in master and a stand-in schedd on this host. It shows the daemon
# serving (its banner and its three listeners), the schedd's reset and the
# negotiator's resync orders to it, the jobs it submits being filed, its
# shutdown, and stops everything with SIGTERM.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
dir=$(bash "$top/scripts/build.sh" Zorv_negotiator Zorv_standin_master Zorv_standin_schedd | tail -n 1)
echo "Zorv is built in $dir."

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-demo-XXXXXX")
mdir="$work/munge"
cleanup() {
    [ -n "${cm_pid:-}" ] && kill "$cm_pid" 2>/dev/null || true
    [ -n "${master_pid:-}" ] && kill "$master_pid" 2>/dev/null || true
    [ -n "${schedd_pid:-}" ] && kill -KILL "$schedd_pid" 2>/dev/null || true
    bash "$top/scripts/munged.sh" stop "$mdir" || true
    rm -rf "$work"
}
trap cleanup EXIT
export ZORV_MUNGE_SOCKET=$(bash "$top/scripts/munged.sh" start "$mdir")

# The sample configuration, with the log and communication directories and
# the ports of this run in the machine's local file (LOCAL_CONFIG).
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
stream=$(port); collector=$(port); master=$(port); schedd=$(port); startd=$(port)
mkdir -p "$work/etc" "$work/log" "$work/comm"
cp "$top/etc/Zorv_config" "$top/etc/Zorv_admin" "$work/etc/"
me=$(id -un)
cat > "$work/etc/$(hostname -s).local" <<LOCAL
LOG = $work/log
COMM = $work/comm
ZORV_USERID = $me
ZORV_ADMIN = $me
NEGOTIATOR_STREAM_PORT = $stream
NEGOTIATOR_COLLECTOR_PORT = $collector
MASTER_STREAM_PORT = $master
SCHEDD_STREAM_PORT = $schedd
STARTD_STREAM_PORT = $startd
LOCAL
# This host runs the stand-in schedd: a machine of the cluster.
host=$(hostname)
cat >> "$work/etc/Zorv_admin" <<ADMIN

$host: type = machine
    schedd_host      = true
    schedd_runs_here = true
    startd_runs_here = true
ADMIN

"$dir/tools/Zorv_standin_master" "$master" "$work/master.rec" & master_pid=$!
for _ in $(seq 50); do [ -s "$work/master.rec.port" ] && break; sleep 0.1; done

echo "Starting Zorv_negotiator with the sample configuration..."
ZORV_CONFIG="$work/etc/Zorv_config" "$dir/cm/programs/Zorv_negotiator" & cm_pid=$!
log="$work/log/NegotiatorLog"
for _ in $(seq 100); do grep -q "Dispatching" "$log" 2>/dev/null && grep -q "^67 " "$work/master.rec" 2>/dev/null && break; sleep 0.1; done

echo "---- banner and start-up (from $log)"
grep -E "\*\*\*|scheduler will be used|Max_CM_cycle_delay|Min_CM_cycle_delay|Dispatching" "$log" | head -12
echo "---- listeners"
echo "stream port $stream, collector port $collector, Unix-domain socket $work/comm/Zorv_negotiator_stream"
if command -v ss >/dev/null; then ss -lnp 2>/dev/null | grep "pid=$cm_pid," || true; fi
[ -S "$work/comm/Zorv_negotiator_stream" ] && echo "Unix-domain socket is there."
echo "---- the master heard (request number, sender):"
cat "$work/master.rec"

echo "---- a stand-in schedd on $host (port $schedd) resets and submits 2 jobs of 2 steps"
rec="$work/schedd.rec"
"$dir/tools/Zorv_standin_schedd" --negotiator "$stream" --jobs 2 --steps 2 --group research "$schedd" "$rec" & schedd_pid=$!
for _ in $(seq 100); do grep -q "^sent 7 " "$rec" 2>/dev/null && grep -q "jobpath Btree" "$log" 2>/dev/null && break; sleep 0.1; done
kill -TERM "$schedd_pid"
wait "$schedd_pid" || true
schedd_pid=
for _ in $(seq 50); do grep -q "Schedd on machine $host is down" "$log" && break; sleep 0.1; done
echo "---- the schedd's record (orders it got, what it sent):"
cat "$rec"
echo "---- the negotiator's side (from $log)"
grep -E "Schedd on machine|Queueing .* to Schedd|SendAllReservations will not|Received Job|jobpath Btree|Moving step|no need to requeue" "$log" | sed -E 's/^[0-9\/]+ [0-9:.]+ //' | head -30

echo "---- stopping it with SIGTERM"
kill -TERM "$cm_pid"
rc=0; wait "$cm_pid" || rc=$?
cm_pid=
grep "Killed by SIGTERM" "$log" || true
echo "Zorv_negotiator ended with status $rc."
[ "$rc" = 0 ]
