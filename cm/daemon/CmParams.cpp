// cm::init_params: the configuration's values in the daemon's working fields.
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cm/daemon/Scheduler.h"
#include "cm/daemon/cm.h"
#include "cm/machines/MachineDump.h"
#include "cm/machines/MachineServices.h"
#include "cm/records/StepDump.h"
#include "zvapi/config/Expr.h"
#include "zvapi/core/Log.h"
#include "zvapi/core/Thread.h"
#include "zvapi/net/FileDesc.h"

namespace {
// Specification numbers of the two keywords the daemon may supply.
constexpr int SPEC_MACHPRIO = 17023;
constexpr int SPEC_SYSPRIO = 17041;

// A period of `seconds` in milliseconds, clamped to what the timers take.
int period_ms(long long seconds) {
    // The product is formed in 64 bits, because an int would overflow first. For example,
    // 3,000,000 seconds is 3,000,000,000 ms, above INT_MAX (2,147,483,647), so INT_MAX is
    // returned.
    long long ms = seconds * 1000LL;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

// Stores a timed queue's delay under the queue's own lock.
void set_queue_delay(TimeDelayQueueBase& q, int seconds) {
    // Each queue has its own lock, held only for this one store, so the three queues set in turn
    // are never locked together here.
    WriteGuard g(q.lock(), "virtual void cm::init_params()");
    q.set_delay(seconds);
}

// This cluster is the main cluster of a scale-across setup.
bool scale_across_main(const ZvCluster& k) {
    if (!k.multicluster()) return false;
    const ZvStanza* local = k.local_cluster();
    // The stanzas are compared by address, so both must come from the same configuration. A
    // missing local stanza counts as not main.
    return local && local == k.main_scale_across_cluster();
}
}  // namespace

// Runs at start from config() and again from reconfig(), so each step must bear being repeated.
// The caller holds the three locks asserted below for write. Order matters: the cycle delay is
// stored before the intervals that fall back on it.
void cm::init_params() {
    static const char* const me = "virtual void cm::init_params()";
    ZV_ASSERT_HELD(config_lock, Semaphore::Hold::Write);
    ZV_ASSERT_HELD(machines.serverpath_lock, Semaphore::Hold::Write);
    ZV_ASSERT_HELD(update_queues_lock, Semaphore::Hold::Write);
    // 1. Query helper.
    if (const char* q = std::getenv("QRYHELPER_ENABLED"); q && atoix(q) == 1) settings.qryhelper_enabled = true;

    // 2. The framework's part, and the configuration trees in the log.
    ZvNetProcess::init_params();
    ZvConfig::print_CM_btree_info();
    ConfigRef conf = ZvConfig::current();
    const ZvCluster& k = conf->cluster();

    // 3. Debug dumps, in the daemon's own log directory.
    services.reservations->print("CM.ZvReservation");
    ::print_cmStep("CM.ZvStep");
    ::print_cmMachine("CM.ZvMachine");

    // 4, 5. Cycle delays and the top-dog limit.
    settings.Min_CM_cycle_delay = k.negotiator_cycle_delay();
    dprintfx(D_FULLDEBUG, "Min_CM_cycle_delay = %d\n", settings.Min_CM_cycle_delay.load());
    settings.Max_CM_cycle_delay = k.negotiator_interval();
    dprintfx(D_FULLDEBUG, "Max_CM_cycle_delay = %d\n", settings.Max_CM_cycle_delay.load());
    settings.max_top_dogs = k.max_top_dogs();
    // Serves below as the lower limit, and as the base of the defaults, for the rescan and
    // parallel hold intervals.
    int min = settings.Min_CM_cycle_delay.load();

    // 6. The scheduler, on the first call only.
    if (!scheduler) {
        // The type is read only while no scheduler exists, so a later reconfiguration that changes
        // it leaves the running scheduler in place. A value that is neither API nor BACKFILL
        // selects Hold_and_Defer.
        int type = k.scheduler_type();
        SchedulerMaker& maker = services.scheduler.get();
        if (type == Scheduler::API) {
            set_scheduler(maker.make(Scheduler::API));
            dprintfx(D_ALWAYS, "The API scheduler will be used, the bitmap is currently %d bit long .\n", 32);
        } else if (type == Scheduler::BACKFILL) {
            set_scheduler(maker.make(Scheduler::BACKFILL));
            dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n", 32);
            scheduler_->scheduler_init();
        } else {
            set_scheduler(maker.make(Scheduler::HOLD_AND_DEFER));
            dprintfx(D_ALWAYS, "The Hold_and_Defer scheduler will be used.\n");
            scheduler_->scheduler_init();
        }
    }

    // 7. Rescan interval.
    settings.rescan_queue_interval = k.get_int("NEGOTIATOR_RESCAN_QUEUE");
    // A value equal to the minimum is kept. With a minimum of 10, a configured 5 becomes 30, while
    // 10 stays 10.
    if (settings.rescan_queue_interval < min) {
        dprintfx(D_ALWAYS, "Invalid Negotiator Rescan Queue Interval = %d specified, default will be used.\n",
                 settings.rescan_queue_interval);
        settings.rescan_queue_interval = 3 * min;
    }
    dprintfx(D_FULLDEBUG, "CM Rescan Queue Interval = %d\n", settings.rescan_queue_interval);

    // 8. Delays of the timed queues.
    int hold = k.get_int("NEGOTIATOR_PARALLEL_HOLD");
    // With a minimum of 10, a hold of 0 or 9 becomes 50.
    if (hold < min) {
        hold = 5 * min;
        dprintfx(D_ALWAYS, "Negotiator Parallel Hold Interval not specified, default of %d will be used.\n", hold);
    }
    dprintfx(D_FULLDEBUG, "Negotiator Parallel Hold Interval = %d\n", hold);
    set_queue_delay(timed.assignedqueue, hold);
    int remove_completed = k.get_int("NEGOTIATOR_REMOVE_COMPLETED");
    dprintfx(D_FULLDEBUG, "CM Remove Completed Interval = %d\n", remove_completed);
    set_queue_delay(timed.inactivequeue, remove_completed);
    int reject_defer = k.get_int("NEGOTIATOR_REJECT_DEFER");
    dprintfx(D_FULLDEBUG, "CM Reject Defer Interval = %d\n", reject_defer);
    set_queue_delay(timed.rejectqueue, reject_defer);

    // 9. Load-average increment.
    dprintfx(D_FULLDEBUG, "CM Loadavg Increment = %f\n", k.loadavg_increment());

    // 10. Timers.
    if (central_work()) {
        int update = k.get_int("MACHINE_UPDATE_INTERVAL");
        dprintfx(D_FULLDEBUG, "Machine Update Interval = %d\n", update);
        // The configured value is in seconds and the timer takes milliseconds, hence the
        // conversion.
        timers.monitor_machines.update_interval(period_ms(update));
        int recalc = k.get_int("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL");
        dprintfx(D_FULLDEBUG, "CM Recalculate sysprio Interval = %d\n", recalc);
        timers.rebalance.update_interval(period_ms(recalc));
        // Only a positive interval wakes the timer at once; zero or less is stored without a
        // wakeup.
        if (recalc > 0) timers.rebalance.wakeup();
        if (scale_across_main(k)) {
            int poll = k.get_int("LOCAL_CM_POLLING_INTERVAL");
            dprintfx(D_FULLDEBUG, "Local CM polling Interval = %d\n", poll);
            timers.monitor_local_cms.update_interval(period_ms(poll));
        }
    }

    // 11. Default priority expressions.
    params_config_ = conf;
    // Worked out anew on each call, so an expression added to the configuration turns the flag off
    // at the next reconfiguration. A keyword that is set but has no expression also counts as
    // missing.
    machprio_supplied_ = !k.is_set("MACHPRIO") || !k.machprio();
    if (machprio_supplied_) {
        dprintfx(D_ALWAYS, "\"MACHPRIO\" expression not specified in config file\n");
        // reset frees the expression scanned by an earlier call. The default is the negated load:
        // a machine with LoadAvg 0.5 gets -0.5, below the 0 of an idle one.
        machprio_default_.reset(scan("MACHPRIO = 0 - (LoadAvg)"));
        // The keyword's number is its position in the set, so it is checked against the set's size
        // before use.
        if (SPEC_MACHPRIO < settings.keywords_set.size()) settings.keywords_set.set(SPEC_MACHPRIO);
    }
    sysprio_supplied_ = !k.is_set("SYSPRIO") || !k.sysprio();
    if (sysprio_supplied_) {
        dprintfx(D_ALWAYS, "\"SYSPRIO\" expression not specified in config file\n");
        sysprio_default_.reset(scan("SYSPRIO = 0"));
        if (SPEC_SYSPRIO < settings.keywords_set.size()) settings.keywords_set.set(SPEC_SYSPRIO);
    }

    // 12. Machines whose configuration is current.
    init_current_machines(me);

    // 13. The process's configuration category.
    ZvConfig::categories[0] = 2;

    // 14. PGV.
    if (k.get_bool("PGV")) {
        settings.max_steps_running_per_machine = 64;
        dprintfx(D_FULLDEBUG, "PGV(init_params): max_steps_running_per_machine is being set to %d.\n", 64);
    }

    // 15. Torus support.
    if (k.get_bool("NIMBREL_ENABLED") && central_work()) init_torus(k);
}

// Called on each pass through init_params while torus support is on. The state kept in torus shows
// which parts exist, so a repeated call makes just what is still missing. Log lines carry the name
// of init_params, its caller.
void cm::init_torus(const ZvCluster&) {
    static const char* const me = "virtual void cm::init_params()";
    // 15.1 The torus objects, once.
    if (!torus.torus_made) {
        torus.torus_made = true;
        services.torus->make_objects();
        // The interval is in milliseconds: 600000 is ten minutes.
        timers.clean_partitions.update_interval(600000);
    }
    // 15.2 The bridge log: pipe, stream and thread, each made when missing.
    if (torus.bridge_log_fd < 0 && dprintf_flag_is_set(D_FULLDEBUG)) {
        if (!torus.bridge_log_pipe[0]) {
            int rc = FileDesc::pipe(torus.bridge_log_pipe);
            if (rc != 0) dprintfx(D_ALWAYS, "%s: Can not create pipe for bridge API, rc=%d\n", me, rc);
        }
        // Without a write end there is no stream, and without a stream no thread is started, so a
        // failure here leaves bridge_log_fd negative and the next call tries again.
        if (torus.bridge_log_pipe[1] && !torus.bridge_log_stream) {
            // fdopen does not duplicate the descriptor: the stream and the pipe object share one,
            // and closing it through either closes it for both.
            torus.bridge_log_stream = fdopen(torus.bridge_log_pipe[1]->fd(), "w");
            if (!torus.bridge_log_stream) {
                // errno is saved before logging, since the calls made for the message may change
                // it.
                int e = errno;
                dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", me, torus.bridge_log_pipe[1]->fd(), e,
                         strerror(e));
            }
        }
        if (torus.bridge_log_stream) {
            int rc = Thread::start(Thread::default_attrs, &cm::jxBridgeLogThread, this, 1, "cm::jxBridgeLogThread");
            if (rc < 0) {
                dprintfx(D_ALWAYS, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
                torus.bridge_log_fd = -1;
            } else {
                // Set only once the thread has started. A value of zero or more therefore marks
                // the log as running and keeps later calls from starting a second thread.
                torus.bridge_log_fd = torus.bridge_log_pipe[1]->fd();
            }
        }
    }
    // 15.3 The bridge's message level, on every call, once its library is
    // loaded.
    if (torus.bridge_log_fd >= 0) {
        // D_JX takes precedence: with both flags on the level is 4, with D_FULLDEBUG alone 3, with
        // neither 0. Because this is repeated on each call, changed debug flags reach the bridge
        // at a reconfiguration.
        int level = dprintf_flag_is_set(D_JX) ? 4 : dprintf_flag_is_set(D_FULLDEBUG) ? 3 : 0;
        services.torus->say_message_params(torus.bridge_log_stream, level);
    }
}
