#!/usr/bin/env bash
# Installs what is missing, builds Zorv and runs the main job: on this host,
# Zorv_master (run as root) starts the central manager Zorv_negotiator, the
# query helper, a stand-in startd playing a cluster of 32 machines of 8 CPUs
# (every machine runs class "short", half of them class "long" too, two of
# them class "urgent") and a stand-in schedd. About 100 jobs of mixed sizes
# and run times (a few seconds each, scaled) are submitted with zvsubmit,
# wide jobs that must wait among narrow ones that fit at once; once the
# urgent machines are busy, an urgent job preempts what runs there.
# It shows the master's start-up, a running account while the daemon
# schedules (waiting, running, completed, busy CPUs, preempted), job control
# (zvhold, zvmodify, zvcancel), zvstatus, the preemption and the victims'
# resumption, then a table per job (wait, start, end, machines), the
# utilisation, zvq's listing and its why-not text (zvq -s) of a job while it
# waited, zvclass and zvsummary of the run's history. It stops the master
# with SIGTERM and ends with its exit status.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" != 0 ]; then
    echo "demo: Zorv_master runs as root; run the demo as root" >&2
    exit 1
fi
bash "$top/scripts/setup.sh"
dir=$(bash "$top/scripts/build.sh" Zorv_master Zorv_negotiator Zorv_qryhelper Zorv_standin_schedd \
      Zorv_standin_startd zvq zvhold zvcancel zvstatus | tail -n 1)
echo "Zorv is built in $dir."
bash "$top/scripts/build.sh" zvclass zvsubmit zvsummary zvmodify >/dev/null

machines=32
cpus=8
jobs=100
speed=4  # run and arrival times of the job list are divided by this

work=$(mktemp -d "${TMPDIR:-/tmp}/zorv-demo-XXXXXX")
mdir="$work/munge"
mlog="$work/log/MasterLog"
# The pids of the daemons the master started (its log's "started" lines).
started_pids() {
    sed -n 's/.* started, pid = \([0-9][0-9]*\).*/\1/p' "$mlog" 2>/dev/null || true
}
cleanup() {
    [ -n "${submitter_pid:-}" ] && kill "$submitter_pid" 2>/dev/null || true
    [ -n "${zvclass_pid:-}" ] && kill "$zvclass_pid" 2>/dev/null || true
    if [ -n "${master_pid:-}" ] && kill -0 "$master_pid" 2>/dev/null; then
        kill -TERM "$master_pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$master_pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$master_pid" 2>/dev/null || true
    fi
    for pid in $(started_pids); do kill -KILL "$pid" 2>/dev/null || true; done
    bash "$top/scripts/munged.sh" stop "$mdir" || true
    rm -rf "$work"
}
trap cleanup EXIT
export ZORV_MUNGE_SOCKET=$(bash "$top/scripts/munged.sh" start "$mdir")

# The sample configuration with this run's directories, ports, daemons and
# cluster in the machine's local file (LOCAL_CONFIG) and its own
# administration file. Ports that nothing listens on at any address (the
# stand-in startd listens on many loopback addresses), each different.
in_use() {
    if command -v ss >/dev/null 2>&1; then
        [ -n "$(ss -Htuan "sport = :$1" 2>/dev/null)" ]
    else
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
    fi
}
picked=" "
for name in stream collector master schedd startd dgram; do
    while :; do
        p=$((20000 + RANDOM % 40000))
        case "$picked" in *" $p "*) continue ;; esac
        if ! in_use "$p"; then break; fi
    done
    picked="$picked$p "
    printf -v "$name" '%s' "$p"
done
mkdir -p "$work/etc" "$work/log" "$work/comm" "$work/jobs" "$work/mail"
# Every user may reach the communication directory.
chmod 0755 "$work" "$work/comm"
cp "$top/etc/Zorv_config" "$work/etc/"
cfg="$work/etc/Zorv_config"
me=$(id -un)
host=$(hostname)
# The mailer: one file per mail, its arguments then the message.
cat > "$work/mailer.sh" <<MAILER
#!/bin/sh
f=\$(mktemp "$work/mail/m.XXXXXX")
for a in "\$@"; do printf 'arg %s\n' "\$a" >> "\$f"; done
cat >> "\$f"
MAILER
chmod 0755 "$work/mailer.sh"
cat > "$work/etc/$(hostname -s).local" <<LOCAL
LOG = $work/log
COMM = $work/comm
ZORV_USERID = $me
ZORV_ADMIN = $me
NEGOTIATOR_STREAM_PORT = $stream
NEGOTIATOR_COLLECTOR_PORT = $collector
MASTER_STREAM_PORT = $master
MASTER_DGRAM_PORT = $dgram
SCHEDD_STREAM_PORT = $schedd
STARTD_STREAM_PORT = $startd
MASTER = $dir/master/Zorv_master
MASTER_LOG = $mlog
NEGOTIATOR = $dir/cm/programs/Zorv_negotiator
SCHEDD = $dir/tools/Zorv_standin_schedd
STARTD = $dir/tools/Zorv_standin_startd
STARTER = /bin/true
MAIL = $work/mailer.sh
NEGOTIATOR_INTERVAL = 1
MACHINE_UPDATE_INTERVAL = 30
PREEMPTION_SUPPORT = FULL
PREEMPT_CLASS[urgent] = ENOUGH:su { short long }
NEGOTIATOR_DEBUG = D_SCHED D_DUMP
LOCAL
# The stand-in startd plays machine i as 127.0.2.(2 + i); the master starts
# it and the schedd here.
{
    echo "default: type = machine"
    echo "    max_starters = $cpus"
    echo "    class = short($cpus)"
    echo "    schedd_runs_here = false"
    echo "$host: type = machine"
    echo "    central_manager  = true"
    echo "    schedd_host      = true"
    echo "    schedd_runs_here = true"
    echo "    startd_runs_here = true"
    for i in $(seq 0 $((machines - 1))); do
        echo "127.0.2.$((2 + i)): type = machine"
        if [ "$i" -lt 2 ]; then echo "    class = short($cpus) long($cpus) urgent($cpus)"
        elif [ "$i" -lt $((machines / 2)) ]; then echo "    class = short($cpus) long($cpus)"; fi
    done
    echo "short: type = class"
    echo "long: type = class"
    echo "urgent: type = class"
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
# A job command file per job: the stand-in runs "sleep RUN" RUN seconds
# (divided by its --speed).
jobfile() {  # class nodes tasks wall run file
    printf '# @ class = %s\n# @ job_type = parallel\n# @ node = %s\n# @ tasks_per_node = %s\n' "$1" "$2" "$3"
    printf '# @ wall_clock_limit = %s\n# @ executable = /bin/sleep\n# @ arguments = %s\n# @ queue\n' "$4" "$5"
}
i=0
while read -r _ _ cls nodes tasks wall run _; do
    jobfile "$cls" "$nodes" "$tasks" "$wall" "$run" > "$work/jobs/$i.cmd"
    i=$((i + 1))
done < "$work/jobs.list"
# The urgent job: both urgent machines whole, 3 s.
urgent_nodes=2
jobfile urgent "$urgent_nodes" "$cpus" 120 12 > "$work/jobs/urgent.cmd"

rec="$work/schedd.rec"
history="$work/history"
export ZORV_CONFIG="$cfg"
export QRYHELPER_ENABLED=1 QRYHELPER_INTERVAL=2
export ZORV_STANDIN_SCHEDD_ARGS="--negotiator $stream --speed $speed --history $history --submit-run 1 \
--report-interval 5 $schedd $rec"
export ZORV_STANDIN_STARTD_ARGS="--negotiator $stream --machines $machines --cpus $cpus --interval 5 \
$startd $work/startd.rec"
echo "Starting Zorv_master..."
"$dir/master/Zorv_master" -f > "$work/master.out" 2>&1 & master_pid=$!
log="$work/log/NegotiatorLog"
for _ in $(seq 200); do
    [ "$(grep -c " started, pid = " "$mlog" 2>/dev/null || true)" -ge 4 ] && break
    kill -0 "$master_pid" 2>/dev/null || break
    sleep 0.1
done
echo "---- the master's daemons (from $mlog)"
grep " started, pid = " "$mlog" 2>/dev/null | sed -E 's/^[0-9\/]+ [0-9:.]+ //' || true
for _ in $(seq 100); do grep -q "Dispatching" "$log" 2>/dev/null && break; sleep 0.1; done
echo "---- banner and start-up (from $log)"
grep -E "\*\*\*|scheduler will be used|Dispatching\.$" "$log" 2>/dev/null | head -6 | sed -E 's/^[0-9\/]+ [0-9:.]+ //' || true
for _ in $(seq 150); do
    [ "$(grep -c "Marking startd available" "$log" 2>/dev/null || true)" -ge "$machines" ] &&
        grep -qx "118" "$rec" 2>/dev/null && break
    sleep 0.1
done
available=$(grep -c "Marking startd available" "$log" 2>/dev/null || true)
echo "$available machines of $cpus CPUs are available to the central manager; the schedd is enabled."
# A daemon that did not come up (a port taken since it was picked, say)
# ends the run as a failure.
if ! kill -0 "$master_pid" 2>/dev/null || [ "$(started_pids | wc -l)" -lt 4 ]; then
    echo "demo: Zorv_master or one of its daemons did not come up:" >&2
    cat "$work/master.out" >&2
    tail -n 20 "$mlog" >&2 2>/dev/null || true
    exit 1
fi
for pid in $(started_pids); do
    if ! kill -0 "$pid" 2>/dev/null; then
        echo "demo: a daemon ended during start-up:" >&2
        tail -n 20 "$mlog" >&2
        exit 1
    fi
done
if [ "$available" -lt "$machines" ] || ! grep -qx "118" "$rec"; then
    echo "demo: only $available of $machines machines reached the central manager, or the schedd was not enabled" >&2
    exit 1
fi

echo "---- zvsubmit submits $jobs jobs (times divided by $speed); the first with -P:"
# The submitter: each job at its arrival; the index of each job filed, in
# the order filed ("submitted").
(
    t0=$(date +%s.%N)
    i=0
    while read -r _ _ _ _ _ _ _ arrival; do
        wait_s=$(awk -v a="$arrival" -v s="$speed" -v t0="$t0" -v now="$(date +%s.%N)" \
                 'BEGIN { d = a / s - (now - t0); printf "%.2f", (d > 0 ? d : 0) }')
        sleep "$wait_s"
        if [ "$i" = 0 ]; then opt=-P; else opt=-q; fi
        if "$dir/commands/zvsubmit/zvsubmit" "$opt" "$work/jobs/$i.cmd" > "$work/submit.$i.out" 2>&1; then
            echo "$i" >> "$work/submitted"
        fi
        i=$((i + 1))
    done < "$work/jobs.list"
    touch "$work/submit.done"
) & submitter_pid=$!
for _ in $(seq 50); do [ -s "$work/submitted" ] && break; sleep 0.1; done
sed -n '1,5p' "$work/submit.0.out" | sed 's/^/    /'
echo "    ..."
grep -E "^TaskVars::(executable|execArgs)|^zvsubmit" "$work/submit.0.out" | awk '!seen[$0]++' | sed 's/^/    /' || true
# zvclass while the jobs run: a second after the first start order, the
# classes with their free and maximum slots (shown at the end).
( for _ in $(seq 200); do grep -q "^start " "$rec" 2>/dev/null && break; sleep 0.1; done; sleep 1
  "$dir/commands/zvclass/zvclass" > "$work/zvclass.out" 2>&1 ) & zvclass_pid=$!

# A running account from the schedd's record: jobs filed (sent 7), started
# (start orders), completed (sent 10) and removed (sent 8), the CPUs of the
# running ones, and the steps preempted (95) and not yet resumed (96). The
# k-th job filed that is not the urgent one is the job list's line of the
# k-th index in "submitted".
account() {
    awk -v list="$work/jobs.list" -v subs="$work/submitted" -v urgent="${urgent_step:-}" \
        -v ucpus=$((urgent_nodes * cpus)) -v total=$((machines * cpus)) -v mode="${1:-line}" '
        BEGIN {
            i = 0; while ((getline l < list) > 0) { split(l, f, " "); size[i] = f[4] * f[5]; i++ }
            k = 0; while ((getline l < subs) > 0) index_of[k++] = l
            k = 0
        }
        /^238 / { id = $2 ".0"; if (id == urgent) cpus[id] = ucpus; else cpus[id] = size[index_of[k++]] }
        /^sent 7 / && / ok=1 ack=1/ { submitted++ }
        /^start / { started[$2] = 1; m = $0; sub(/.*machines=/, "", m); sub(/ .*/, "", m); on[$2] = m }
        /^sent 10 / { done[$3] = 1 }
        /^sent 8 / { removed[$3] = 1 }
        /^95 / { pre[$2] = 1 }
        /^96 / { delete pre[$2] }
        END {
            s = 0; d = 0; r = 0; busy = 0; p = 0
            for (k in pre) p++
            for (k in started) {
                s++
                if (!(k in done) && !(k in removed)) {
                    if (!(k in pre)) busy += cpus[k]
                    n = split(on[k], ms, "+"); for (j = 1; j <= n; j++) used[ms[j]] = 1
                }
            }
            for (k in done) d++
            for (k in removed) { r++; if (!(k in started)) s++ }
            if (mode == "urgent") { exit !(submitted - s > 0 && ("127.0.2.2" in used) && ("127.0.2.3" in used)) }
            printf "waiting %3d  running %3d  completed %3d  busy CPUs %3d/%d  preempted %d  removed %d\n",
                   submitted - s, s - d - r, d, busy, total, p, r
        }' "$rec" 2>/dev/null
}
# The job-control commands, as a user would run them.
jobctl() { "$dir/commands/$1" "${@:2}" 2>&1 | sed 's/^/    /'; }
start=$(date +%s)
whynot=""
controlled=""
urgent_step=""
while :; do
    sleep 2
    line=$(account || true)
    echo "[$(( $(date +%s) - start ))s] $line"
    # Once a job waits while others run, zvq lists the queue and explains
    # why the first waiting step does not run (the text the pass kept).
    if [ -z "$whynot" ] && echo "$line" | grep -qE "waiting +[1-9]"; then
        waiting=$("$dir/commands/zvq/zvq" -r %id %st 2>/dev/null | awk -F'!' '$2 == "I" { print $1; exit }' || true)
        if [ -n "$waiting" ]; then
            sleep 1.5  # a pass considers it
            queue=$("$dir/commands/zvq/zvq" 2>&1 |
                    awk 'NR <= 8 { print; next } { last = $0; n++ } END { if (n > 1) print "..."; if (n) print last }' ||
                    true)
            whynot=$("$dir/commands/zvq/zvq" -s "$waiting" 2>&1 || true)
            [ -n "$whynot" ] || whynot=" "
        fi
    fi
    # Once two jobs wait: one is held, released and given 5 more minutes of
    # wall-clock limit, the other cancelled.
    if [ -z "$controlled" ] && echo "$line" | grep -qE "waiting +([2-9]|[1-9][0-9])"; then
        controlled=1
        mapfile -t picked_jobs < <(awk '/^sent 7 / && / ok=1/ { s[$3] = 1 } /^start / { delete s[$2] }
                                    END { for (k in s) print k }' "$rec" | sort -t. -k2,2n | tail -n 2)
        if [ "${#picked_jobs[@]}" = 2 ]; then
            echo "---- job control: hold, release and modify ${picked_jobs[0]}, cancel ${picked_jobs[1]}"
            jobctl zvhold "${picked_jobs[0]}" || true
            jobctl zvhold -r "${picked_jobs[0]}" || true
            jobctl zvmodify -W 5 "${picked_jobs[0]}.0" || true
            jobctl zvcancel "${picked_jobs[1]}" || true
        fi
    fi
    # zvstatus: the cluster's summary, once, while jobs run.
    if [ -z "${status_shown:-}" ] && echo "$line" | grep -qE "running +[1-9]"; then
        status_shown=1
        echo "---- zvstatus (its summary) while jobs run"
        "$dir/commands/zvstatus/zvstatus" | sed -n '/^$/,$p' | sed '1d' || true
    fi
    # Once jobs wait and the urgent machines are busy: the urgent job.
    if [ -z "$urgent_step" ] && account urgent; then
        out=$("$dir/commands/zvsubmit/zvsubmit" "$work/jobs/urgent.cmd" 2>&1 || true)
        urgent_step=$(echo "$out" | sed -n 's/.*The job "\(.*\)" has been submitted.*/\1.0/p')
        echo "---- the urgent job ($urgent_nodes nodes of $cpus tasks on the two urgent machines)"
        echo "$out" | sed 's/^/    /'
        [ -n "$urgent_step" ] || urgent_step=none
    fi
    # Once it runs: the planner's line, the victims and zvq of them.
    if [ -n "$urgent_step" ] && [ -z "${preempt_shown:-}" ] && grep -q "^start $urgent_step " "$rec"; then
        preempt_shown=1
        echo "---- preemption: the negotiator's plan, the victims (order 95), zvq"
        grep -m 1 "BF PR: PREEMPT. |P_s|=" "$log" | sed -E 's/^[0-9\/]+ [0-9:.]+ //' | sed 's/^/    /' || true
        mapfile -t victims < <(sed -n 's/^95 //p' "$rec")
        printf '    95 %s\n' "${victims[@]}"
        sleep 2.5  # the query helper's copy is refreshed
        "$dir/commands/zvq/zvq" "$urgent_step" "${victims[@]}" 2>&1 | sed 's/^/    /' || true
    fi
    if [ -n "${preempt_shown:-}" ] && [ -z "${resume_shown:-}" ] && grep -q "^sent 10 $urgent_step " "$rec" &&
        [ "$(grep -c "^96 " "$rec")" -ge "${#victims[@]}" ]; then
        resume_shown=1
        echo "---- the urgent job completed; its victims resumed (order 96)"
        sed -n 's/^96 /    96 /p' "$rec"
    fi
    if [ -f "$work/submit.done" ] && [ -n "$urgent_step" ] &&
        echo "$line" | awk '{ exit !($2 == 0 && $4 == 0) }'; then
        break
    fi
    if [ -f "$work/submit.done" ] && [ -z "$urgent_step" ] && echo "$line" | awk '{ exit !($2 == 0) }'; then
        echo "(the urgent machines were never busy while jobs waited: no urgent job)"
        urgent_step=none
    fi
    [ $(( $(date +%s) - start )) -gt 240 ] && { echo "The jobs did not all complete in 240 s."; break; }
done
wait "$submitter_pid" 2>/dev/null || true
submitter_pid=

echo "---- zvsummary of the run's history, by user and by class"
"$dir/commands/zvsummary/zvsummary" -d user -d class "$history" 2>&1 || true
echo "---- zvq while a job waited, then zvq -s of the waiting step"
if [ -n "${whynot// /}" ]; then echo "$queue"; echo "$whynot"; else echo "(no job was waiting)"; fi
echo "---- zvclass while the jobs ran: the free and maximum slots of each class"
wait "$zvclass_pid" 2>/dev/null || true
zvclass_pid=
cat "$work/zvclass.out" 2>/dev/null || echo "(zvclass did not run)"

echo "---- stopping Zorv_master with SIGTERM"
kill -TERM "$master_pid"
rc=0; wait "$master_pid" || rc=$?
master_pid=
grep -E "Received SIGTERM|ending with status" "$mlog" | sed -E 's/^[0-9\/]+ [0-9:.]+ //' || true
left=0
for pid in $(started_pids); do kill -0 "$pid" 2>/dev/null && left=$((left + 1)); done
echo "$left of its daemons still run."

echo "---- every job (seconds since the schedd started; wait = start - submitted)"
awk -v list="$work/jobs.list" -v subs="$work/submitted" -v urgent="$urgent_step" -v rec="$rec" \
    -v un="$urgent_nodes" -v c="$cpus" -v total=$((machines * cpus)) '
    BEGIN {
        i = 0; while ((getline l < list) > 0) { split(l, f, " "); sz[i] = f[4] "x" f[5]; n_cpus[i] = f[4] * f[5]
               cl[i] = f[3]; i++ }
        k = 0; while ((getline l < subs) > 0) index_of[k++] = l
        k = 0
        while ((getline l < rec) > 0) {
            split(l, f, " ")
            if (f[1] != "238") continue
            id = f[2] ".0"
            if (id == urgent) { size[id] = un "x" c; cpus[id] = un * c; cls[id] = "urgent"; continue }
            j = index_of[k++]; size[id] = sz[j]; cpus[id] = n_cpus[j]; cls[id] = cl[j]
        }
        printf "%-12s %-6s %-6s %7s %7s %7s  %s\n", "job", "class", "size", "wait", "start", "end", "machines"
    }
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
echo "---- from the daemon's log: its passes"
grep -c "Do_hard_dispatching_time" "$log" | sed 's/$/ backfill passes ran/'
grep "Do_hard_dispatching_time" "$log" | tail -1 | sed -E 's/^[0-9\/]+ [0-9:.]+ //'
echo "---- the query helper ($log.qryhelper)"
grep -c "Get updated jobs from CM." "$log.qryhelper" 2>/dev/null | sed 's/$/ refreshes of its job copy/' || true
grep -c "refresh from the central manager failed" "$log.qryhelper" 2>/dev/null | sed 's/$/ of them failed/' || true
grep "Killed by SIGTERM" "$log" | sed -E 's/^[0-9\/]+ [0-9:.]+ //' || true
echo "Zorv_master ended with status $rc."
[ "$rc" = 0 ]
