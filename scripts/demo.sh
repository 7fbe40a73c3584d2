#!/usr/bin/env bash
# Installs what is missing, builds Zorv and runs the main job: on this host,
# the central manager Zorv_negotiator beside a stand-in master, a stand-in
# startd playing a cluster of 32 machines of 8 CPUs (every machine runs
# class "short", half of them class "long" too) and a stand-in schedd that
# submits about 100 jobs of mixed sizes and run times (a few seconds each,
# scaled), wide jobs that must wait among narrow ones that fit at once.
# It shows the daemons starting, a running account while the daemon
# schedules (waiting, running, completed, busy CPUs), then a table per job
# (wait, start, end, machines), the utilisation, and zvq's listing and its
# why-not text (zvq -s) of a job while it waited. It stops every daemon and
# ends with the negotiator's exit status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bash "$top/scripts/setup.sh"
dir=$(bash "$top/scripts/build.sh" Zorv_negotiator Zorv_qryhelper Zorv_standin_master Zorv_standin_schedd \
      Zorv_standin_startd zvq zvhold zvcancel zvstatus | tail -n 1)
echo "Zorv is built in $dir."
bash "$top/scripts/build.sh" zvclass >/dev/null

machines=32
cpus=8
jobs=100
speed=4  # run and arrival times of the job list are divided by this

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-demo-XXXXXX")
mdir="$work/munge"
cleanup() {
    [ -n "${schedd_pid:-}" ] && kill -KILL "$schedd_pid" 2>/dev/null || true
    [ -n "${startd_pid:-}" ] && kill -KILL "$startd_pid" 2>/dev/null || true
    [ -n "${cm_pid:-}" ] && kill "$cm_pid" 2>/dev/null || true
    [ -n "${qh_pid:-}" ] && kill "$qh_pid" 2>/dev/null || true
    [ -n "${master_pid:-}" ] && kill "$master_pid" 2>/dev/null || true
    bash "$top/scripts/munged.sh" stop "$mdir" || true
    rm -rf "$work"
}
trap cleanup EXIT
export ZORV_MUNGE_SOCKET=$(bash "$top/scripts/munged.sh" start "$mdir")

# The sample configuration with this run's directories, ports and cluster
# in the machine's local file (LOCAL_CONFIG) and its own administration file.
# Ports that nothing listens on at any address (the stand-in startd listens
# on many loopback addresses), each different.
in_use() {
    if command -v ss >/dev/null 2>&1; then
        [ -n "$(ss -Htan "sport = :$1" 2>/dev/null)" ]
    else
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
    fi
}
picked=" "
for name in stream collector master schedd startd; do
    while :; do
        p=$((20000 + RANDOM % 40000))
        case "$picked" in *" $p "*) continue ;; esac
        if ! in_use "$p"; then break; fi
    done
    picked="$picked$p "
    printf -v "$name" '%s' "$p"
done
mkdir -p "$work/etc" "$work/log" "$work/comm"
cp "$top/etc/Zorv_config" "$work/etc/"
me=$(id -un)
host=$(hostname)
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
NEGOTIATOR_INTERVAL = 1
MACHINE_UPDATE_INTERVAL = 30
PREEMPTION_SUPPORT = NONE
NEGOTIATOR_DEBUG = D_SCHED D_DUMP
LOCAL
# The stand-in startd plays machine i as 127.0.2.(2 + i).
{
    echo "default: type = machine"
    echo "    max_starters = $cpus"
    echo "    class = short($cpus)"
    echo "    schedd_runs_here = false"
    echo "$host: type = machine"
    echo "    central_manager  = true"
    echo "    schedd_host      = true"
    echo "    schedd_runs_here = true"
    echo "    startd_runs_here = false"
    for i in $(seq 0 $((machines - 1))); do
        echo "127.0.2.$((2 + i)): type = machine"
        [ "$i" -lt $((machines / 2)) ] && echo "    class = short($cpus) long($cpus)"
    done
    echo "short: type = class"
    echo "long: type = class"
    echo "alice: type = user"
    echo "    default_class = short"
    echo "bob: type = user"
    echo "    default_class = short"
    echo "research: type = group"
} > "$work/etc/Zorv_admin"
echo "ADMIN_FILE = $work/etc/Zorv_admin" >> "$work/etc/$(hostname -s).local"

# The job list (owner group class nodes tasks-per-node wall-limit run-time
# arrival), from a fixed seed: seven in ten jobs of one node, a fifth of 2 to
# 8 nodes, one in twelve of 16 to 32 nodes with every CPU of its machines.
awk -v n="$jobs" -v m="$machines" -v c="$cpus" 'BEGIN {
    srand(7); t = 0
    for (i = 0; i < n; i++) {
        r = rand()
        if (r < 0.7)      { nodes = 1; tasks = 1 + int(rand() * c) }
        else if (r < 0.92) { nodes = 2 + int(rand() * 7); tasks = 2 + int(rand() * (c - 1)) }
        else              { nodes = 16 + int(rand() * (m - 15)); tasks = c }
        run = 4 + int(rand() * 18)
        cls = (nodes <= m / 2 && rand() < 0.3) ? "long" : "short"
        user = rand() < 0.5 ? "alice" : "bob"
        printf "%s research %s %d %d %d %d %.1f\n", user, cls, nodes, tasks, 4 * run, run, t
        t += rand() * 1.6
    }
}' > "$work/jobs.list"

echo "Starting the stand-in master and Zorv_negotiator..."
"$dir/tools/Zorv_standin_master" "$master" "$work/master.rec" & master_pid=$!
for _ in $(seq 50); do [ -s "$work/master.rec.port" ] && break; sleep 0.1; done
QRYHELPER_ENABLED=1 ZORV_CONFIG="$work/etc/Zorv_config" "$dir/cm/programs/Zorv_negotiator" & cm_pid=$!
log="$work/log/NegotiatorLog"
for _ in $(seq 100); do grep -q "Dispatching" "$log" 2>/dev/null && break; sleep 0.1; done
# The query helper beside it (the master will start it): job queries go to
# it with their connection; it refreshes its copy of the jobs every 2 s.
QRYHELPER_INTERVAL=2 ZORV_CONFIG="$work/etc/Zorv_config" "$dir/cm/programs/Zorv_qryhelper" & qh_pid=$!
echo "---- banner and start-up (from $log)"
grep -E "\*\*\*|scheduler will be used|Dispatching\.$" "$log" | head -6 | sed -E 's/^[0-9\/]+ [0-9:.]+ //'

echo "---- the stand-in startd plays $machines machines of $cpus CPUs"
"$dir/tools/Zorv_standin_startd" --negotiator "$stream" --machines "$machines" --cpus "$cpus" --interval 5 \
    "$startd" "$work/startd.rec" & startd_pid=$!
for _ in $(seq 100); do
    [ "$(grep -c "Marking startd available" "$log" 2>/dev/null || true)" -ge "$machines" ] && break
    sleep 0.1
done
available=$(grep -c "Marking startd available" "$log" || true)
echo "$available machines are available to the central manager."
# A daemon that did not come up (a port taken since it was picked, say)
# ends the run as a failure.
for pid in "$master_pid" "$cm_pid" "$startd_pid"; do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "demo: a daemon ended during start-up; see the lines above" >&2
        exit 1
    fi
done
if [ "$available" -lt "$machines" ]; then
    echo "demo: only $available of $machines machines reached the central manager" >&2
    exit 1
fi

echo "---- the stand-in schedd on $host submits $jobs jobs (times divided by $speed)"
rec="$work/schedd.rec"
"$dir/tools/Zorv_standin_schedd" --negotiator "$stream" --job-list "$work/jobs.list" --speed "$speed" \
    --report-interval 5 "$schedd" "$rec" & schedd_pid=$!
# zvclass while the jobs run: a second after the first start order, the
# classes with their free and maximum slots (shown at the end).
( for _ in $(seq 200); do grep -q "^start " "$rec" 2>/dev/null && break; sleep 0.1; done; sleep 1
  ZORV_CONFIG="$work/etc/Zorv_config" "$dir/commands/zvclass/zvclass" > "$work/zvclass.out" 2>&1 ) &

# A running account from the schedd's record: jobs submitted (sent 7),
# started (start orders) and completed (sent 10), and the CPUs of the
# running ones.
account() {
    awk -v list="$work/jobs.list" -v total=$((machines * cpus)) -v host="$host" '
        BEGIN { i = 0; while ((getline l < list) > 0) { split(l, f, " "); cpus[host "." i ".0"] = f[4] * f[5]; i++ } }
        /^sent 7 / && / ok=1/ { submitted++ }
        /^start / { started[$2] = 1 }
        /^sent 10 / { done[$3] = 1 }
        /^sent 8 / { removed[$3] = 1 }
        END {
            s = 0; d = 0; r = 0; busy = 0
            for (k in started) { s++; if (!(k in done) && !(k in removed)) busy += cpus[k] }
            for (k in done) d++
            for (k in removed) { r++; if (!(k in started)) s++ }
            printf "waiting %3d  running %3d  completed %3d  busy CPUs %3d/%d  removed %d\n", submitted - s, s - d - r,
                   d, busy, total, r
        }' "$rec" 2>/dev/null
}
# The job-control commands, as a user would run them.
jobctl() { ZORV_CONFIG="$work/etc/Zorv_config" "$dir/commands/$1" "${@:2}" | sed 's/^/    /'; }
start=$(date +%s)
whynot=""
controlled=""
while :; do
    sleep 2
    line=$(account || true)
    echo "[$(( $(date +%s) - start ))s] $line"
    # Once a job waits while others run, zvq lists the queue and explains
    # why the first waiting step does not run (the text the pass kept).
    if [ -z "$whynot" ] && echo "$line" | grep -qE "waiting +[1-9]"; then
        export ZORV_CONFIG="$work/etc/Zorv_config"
        waiting=$("$dir/commands/zvq/zvq" -r %id %st 2>/dev/null | awk -F'!' '$2 == "I" { print $1; exit }' || true)
        if [ -n "$waiting" ]; then
            sleep 1.5  # a pass considers it
            queue=$("$dir/commands/zvq/zvq" 2>&1 |
                    awk 'NR <= 8 { print; next } { last = $0; n++ } END { if (n > 1) print "..."; if (n) print last }' ||
                    true)
            whynot=$("$dir/commands/zvq/zvq" -s "$waiting" 2>&1 || true)
            [ -n "$whynot" ] || whynot=" "
        fi
        unset ZORV_CONFIG
    fi
    # Once two jobs wait: one is held and released, the other cancelled.
    if [ -z "$controlled" ] && echo "$line" | grep -qE "waiting +([2-9]|[1-9][0-9])"; then
        controlled=1
        mapfile -t picked_jobs < <(awk '/^sent 7 / && / ok=1/ { s[$3] = 1 } /^start / { delete s[$2] }
                                    END { for (k in s) print k }' "$rec" | grep -v '\.0\.0$' | sort -t. -k2,2n | tail -n 2)
        if [ "${#picked_jobs[@]}" = 2 ]; then
            echo "---- job control: hold and release ${picked_jobs[0]}, cancel ${picked_jobs[1]}"
            jobctl zvhold "${picked_jobs[0]}" || true
            jobctl zvhold -r "${picked_jobs[0]}" || true
            jobctl zvcancel "${picked_jobs[1]}" || true
        fi
    fi
    # zvstatus: the cluster's summary, once, while jobs run.
    if [ -z "${status_shown:-}" ] && echo "$line" | grep -qE "running +[1-9]"; then
        status_shown=1
        echo "---- zvstatus (its summary) while jobs run"
        ZORV_CONFIG="$work/etc/Zorv_config" "$dir/commands/zvstatus/zvstatus" | sed -n '/^$/,$p' | sed '1d' || true
    fi
    echo "$line" | awk -v n="$jobs" '{ if ($6 + $NF >= n) found = 1 } END { exit !found }' && break
    [ $(( $(date +%s) - start )) -gt 240 ] && { echo "The jobs did not all complete in 240 s."; break; }
done

kill -TERM "$schedd_pid"
wait "$schedd_pid" || true
schedd_pid=
echo "---- every job (seconds since the schedd started; wait = start - submitted)"
awk -v list="$work/jobs.list" -v total=$((machines * cpus)) -v host="$host" -v speed="$speed" '
    BEGIN { i = 0; while ((getline l < list) > 0) { split(l, f, " "); size[host "." i ".0"] = f[4] "x" f[5]
            cpus[host "." i ".0"] = f[4] * f[5]; cls[host "." i ".0"] = f[3]; i++ } 
            printf "%-12s %-6s %-6s %7s %7s %7s  %s\n", "job", "class", "size", "wait", "start", "end", "machines" }
    {
        n = split($5, ms, "+")
        w = ($3 == "-") ? "-" : sprintf("%.1f", $3 - $2)
        first = (n > 0 && $5 != "-") ? ms[1] : "-"
        more = (n > 1) ? sprintf(" and %d more", n - 1) : ""
        printf "%-12s %-6s %-6s %7s %7s %7s  %s%s  %s\n", $1, cls[$1], size[$1], w, $3, $4, first, more, $6
        if ($3 != "-" && $4 != "-") { used += cpus[$1] * ($4 - $3); if ($4 > end) end = $4; waits += $3 - $2; ran++ }
        if (first_sub == "" || $2 < first_sub) first_sub = $2
    }
    END {
        if (ran > 0) {
            printf "\n%d jobs ran; mean wait %.1f s; makespan %.1f s; utilisation %.0f%% of %d CPUs\n",
                   ran, waits / ran, end - first_sub, 100 * used / (total * (end - first_sub)), total
        }
    }' "$rec.jobs"
echo "---- zvq while a job waited, then zvq -s of the waiting step"
if [ -n "${whynot// /}" ]; then echo "$queue"; echo "$whynot"; else echo "(no job was waiting)"; fi
echo "---- from the daemon's log: its passes"
grep -c "Do_hard_dispatching_time" "$log" | sed 's/$/ backfill passes ran/'
grep "Do_hard_dispatching_time" "$log" | tail -1 | sed -E 's/^[0-9\/]+ [0-9:.]+ //'

echo "---- the query helper ($log.qryhelper)"
grep -c "Get updated jobs from CM." "$log.qryhelper" 2>/dev/null | sed 's/$/ refreshes of its job copy/' || true
grep -c "refresh from the central manager failed" "$log.qryhelper" 2>/dev/null | sed 's/$/ of them failed/' || true
kill -TERM "$qh_pid"
wait "$qh_pid" || true
qh_pid=

echo "---- zvclass while the jobs ran: the free and maximum slots of each class"
cat "$work/zvclass.out" 2>/dev/null || echo "(zvclass did not run)"
echo "---- stopping the stand-in startd, then Zorv_negotiator with SIGTERM"
kill -TERM "$startd_pid"
wait "$startd_pid" || true
startd_pid=
kill -TERM "$cm_pid"
rc=0; wait "$cm_pid" || rc=$?
cm_pid=
grep "Killed by SIGTERM" "$log" | sed -E 's/^[0-9\/]+ [0-9:.]+ //' || true
echo "Zorv_negotiator ended with status $rc."
[ "$rc" = 0 ]
