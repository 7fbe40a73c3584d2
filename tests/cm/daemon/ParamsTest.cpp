// The parameter initialisation: defaults, bounds and refusals.
#include <gtest/gtest.h>

#include <cstdlib>

#include "DaemonTestSupport.h"
#include "cm/records/SchedulerService.h"
#include "cm/daemon/Scheduler.h"
#include "zvapi/config/Expr.h"

using namespace cmtest;

namespace {

// A plain copy of what read_params left in a cm, kept because the cm itself is gone when read
// returns. recalc_ms is in milliseconds, and scheduler_kind is -1 when no scheduler was made.
struct Params {
    int min, max, rescan, hold, remove, reject, recalc_ms, top_dogs, scheduler_kind;
    std::string machprio;
};

// Loads the text, lets a fresh cm read it and returns the results, with the log if asked for.
// EXPECT is used since ASSERT would need a function returning void.
Params read(const std::string& text, std::string* log_text = nullptr) {
    EXPECT_TRUE(load_config(text));
    coretest::LogCapture log(D_FULLDEBUG);
    cm c;
    read_params(c);
    if (log_text) *log_text = log.text();
    // The values must follow the order of the fields in Params. The first nine are all int, so two
    // swapped ones would compile and only show up as wrong numbers.
    Params p{c.settings.Min_CM_cycle_delay, c.settings.Max_CM_cycle_delay, c.settings.rescan_queue_interval,
             c.timed.assignedqueue.delay(), c.timed.inactivequeue.delay(), c.timed.rejectqueue.delay(),
             c.timers.rebalance.interval(), c.settings.max_top_dogs, c.scheduler ? c.scheduler->kind() : -1,
             c.machprio() ? c.machprio()->source.str() : std::string("(none)")};
    return p;
}

TEST(Params, BoundsAndDefaults) {
    // With a minimum of 10, a rescan of 9 is too small and becomes 3 x 10 = 30, and a hold of 9
    // becomes 5 x 10 = 50, while exactly 10 is accepted. The 90 and 300 are the values expected
    // where the text does not name the parameter.
    struct Case {
        const char* what;
        std::string config;
        int rescan, hold;
        const char* message;  // expected in the log, or null
    } cases[] = {
        {"rescan equal to the minimum stays", "NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 10\n", 10, 300,
         nullptr},
        {"rescan one below the minimum: 3 x minimum", "NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE = 9\n",
         30, 300, "Invalid Negotiator Rescan Queue Interval = 9 specified, default will be used."},
        {"parallel hold one below the minimum: 5 x minimum",
         "NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_PARALLEL_HOLD = 9\n", 90, 50,
         "Negotiator Parallel Hold Interval not specified, default of 50 will be used."},
        {"parallel hold equal to the minimum stays", "NEGOTIATOR_CYCLE_DELAY = 10\nNEGOTIATOR_PARALLEL_HOLD = 10\n",
         90, 10, nullptr},
        {"minimum 0: negative intervals become 0",
         "NEGOTIATOR_CYCLE_DELAY = 0\nNEGOTIATOR_RESCAN_QUEUE = -5\nNEGOTIATOR_PARALLEL_HOLD = -1\n", 0, 0,
         "Invalid Negotiator Rescan Queue Interval = -5 specified"},
    };
    for (const Case& c : cases) {
        std::string log;
        Params p = read(c.config, &log);
        EXPECT_EQ(p.rescan, c.rescan) << c.what;
        EXPECT_EQ(p.hold, c.hold) << c.what;
        // A null message means that nothing particular is looked for, not that the log must be
        // free of complaints.
        if (c.message) {
            EXPECT_NE(log.find(c.message), std::string::npos) << c.what;
        }
        // The log has to give the corrected value and not the configured one: 30 in the case that
        // asked for 9.
        EXPECT_NE(log.find(std::string("CM Rescan Queue Interval = ") + std::to_string(c.rescan)), std::string::npos)
            << c.what;
    }
}

TEST(Params, CopiedValuesAndTimers) {
    std::string log;
    Params p = read(
        "NEGOTIATOR_INTERVAL = 45\nNEGOTIATOR_CYCLE_DELAY = 3\nMAX_TOP_DOGS = 7\n"
        "NEGOTIATOR_REMOVE_COMPLETED = 11\nNEGOTIATOR_REJECT_DEFER = 12\n"
        "NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 30\n",
        &log);
    EXPECT_EQ(p.min, 3);
    EXPECT_EQ(p.max, 45);
    EXPECT_EQ(p.top_dogs, 7);
    EXPECT_EQ(p.remove, 11);
    EXPECT_EQ(p.reject, 12);
    // Configured in seconds, kept in milliseconds: 30 x 1000 = 30000.
    EXPECT_EQ(p.recalc_ms, 30000);
    EXPECT_NE(log.find("Min_CM_cycle_delay = 3\n"), std::string::npos);
    EXPECT_NE(log.find("Max_CM_cycle_delay = 45\n"), std::string::npos);
    // Zero stays zero. At the other end, 3000000 seconds would be 3000000000 ms, more than a
    // 32-bit int holds, so the largest int is expected.
    EXPECT_EQ(read("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n").recalc_ms, 0);
    // A period too long for the timers is clamped, not wrapped.
    EXPECT_EQ(read("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 3000000\n").recalc_ms, 2147483647);
}

TEST(Params, MissingMachprioGetsTheDefault) {
    std::string log;
    ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = 60\n"));
    // The capture has to exist before read_params runs, since the messages about the missing
    // expressions are written during that call.
    coretest::LogCapture cap;
    cm c;
    read_params(c);
    EXPECT_TRUE(cap.contains("\"MACHPRIO\" expression not specified in config file\n"));
    EXPECT_TRUE(cap.contains("\"SYSPRIO\" expression not specified in config file\n"));
    ASSERT_NE(c.machprio(), nullptr);
    EXPECT_EQ(c.machprio()->source, string("MACHPRIO = 0 - (LoadAvg)"));
    ASSERT_NE(c.sysprio(), nullptr);
    EXPECT_EQ(c.sysprio()->source, string("SYSPRIO = 0"));
    // Bit 17023 marks that the MACHPRIO default was put in: it is set here and must be clear
    // below, where the file gives the expression.
    EXPECT_TRUE(c.settings.keywords_set.test(17023));
    EXPECT_TRUE(c.settings.keywords_set.test(17041));
    // Given in the file: the configured one, no message.
    ASSERT_TRUE(load_config("MACHPRIO = 10 - (LoadAvg)\n"));
    coretest::LogCapture cap2;
    // A new cm, so that neither the expression nor the bits of the first reading can carry over.
    cm d;
    read_params(d);
    EXPECT_FALSE(cap2.contains("\"MACHPRIO\" expression not specified"));
    EXPECT_FALSE(d.settings.keywords_set.test(17023));
}

TEST(Params, SchedulerKindIsChosenOnce) {
    struct Case {
        const char* type;
        int kind, external;
        const char* message;
    } cases[] = {
        {"BACKFILL", Scheduler::BACKFILL, 0, "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long ."},
        {"API", Scheduler::API, 1, "The API scheduler will be used, the bitmap is currently 32 bit long ."},
        {"HOLD_AND_DEFER", Scheduler::HOLD_AND_DEFER, 0, "The Hold_and_Defer scheduler will be used."},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(load_config(std::string("SCHEDULER_TYPE = ") + k.type + "\n"));
        coretest::LogCapture log;
        // Each round has its own cm, because a cm that already has a scheduler would keep it and
        // ignore the type of the next case.
        cm c;
        read_params(c);
        ASSERT_NE(c.scheduler, nullptr) << k.type;
        EXPECT_EQ(c.scheduler->kind(), k.kind) << k.type;
        EXPECT_EQ(c.scheduler->bitmap_width(), 32);
        // The running scheduler is the one made.
        EXPECT_EQ(&running_scheduler(), c.scheduler) << k.type;
        EXPECT_TRUE(log.contains(k.message)) << k.type;
        // A changed type and another reading leave the first scheduler.
        Scheduler* first = c.scheduler;
        // The interval changes along with the type. Finding 9 in the settings afterwards proves
        // that the second reading took effect, so the unchanged scheduler was kept on purpose and
        // not because nothing was read.
        ASSERT_TRUE(load_config("SCHEDULER_TYPE = API\nNEGOTIATOR_INTERVAL = 9\n"));
        read_params(c);
        EXPECT_EQ(c.scheduler, first);
        EXPECT_EQ(c.settings.Max_CM_cycle_delay.load(), 9);
    }
}

TEST(Params, QueryHelperAndPgvChangeOneWay) {
    // Only the text "1" turns the helper on; another number such as "2" counts as off, just like
    // an unset variable.
    struct Case {
        const char* value;  // null: unset
        bool enabled;
    } cases[] = {{"1", true}, {"0", false}, {"2", false}, {nullptr, false}};
    for (const Case& k : cases) {
        if (k.value) setenv("QRYHELPER_ENABLED", k.value, 1);
        else unsetenv("QRYHELPER_ENABLED");
        ASSERT_TRUE(load_config(""));
        cm c;
        read_params(c);
        EXPECT_EQ(c.settings.qryhelper_enabled.load(), k.enabled) << (k.value ? k.value : "unset");
        // Never cleared here once set.
        unsetenv("QRYHELPER_ENABLED");
        // The variable is gone by now, so a case that was enabled shows that a later reading
        // without it does not switch the setting off.
        read_params(c);
        EXPECT_EQ(c.settings.qryhelper_enabled.load(), k.enabled);
    }
    ASSERT_TRUE(load_config("PGV = true\n"));
    cm c;
    // The values before any reading: practically no limit on steps, and one top dog. PGV = true
    // then lowers the step limit to 64, and a later PGV = false does not raise it again.
    EXPECT_EQ(c.settings.max_steps_running_per_machine.load(), 2147483647);
    EXPECT_EQ(c.settings.max_top_dogs.load(), 1);
    read_params(c);
    EXPECT_EQ(c.settings.max_steps_running_per_machine.load(), 64);
    ASSERT_TRUE(load_config("PGV = false\n"));
    read_params(c);
    EXPECT_EQ(c.settings.max_steps_running_per_machine.load(), 64);
}

TEST(Params, TorusBridgeLogFollowsTheLogFlags) {
    ASSERT_TRUE(load_config("NIMBREL_ENABLED = true\n"));
    cm c;
    {
        // Without D_FULLDEBUG: the torus timer, but no pipe and no thread.
        coretest::LogCapture quiet(D_ALWAYS);
        // Torus support alone sets the cleaning timer, 600000 ms or ten minutes; the pipe also
        // needs D_FULLDEBUG among the log flags.
        read_params(c);
        EXPECT_EQ(c.timers.clean_partitions.interval(), 600000);
        EXPECT_EQ(c.torus.bridge_log_pipe[0], nullptr);
        EXPECT_EQ(c.torus.bridge_log_fd, -1);
    }
    coretest::LogCapture log(D_FULLDEBUG);
    // The same cm reads again with the flag on, so the pipe can also be made by a later reading
    // and not just by the first.
    read_params(c);
    ASSERT_NE(c.torus.bridge_log_stream, nullptr);
    EXPECT_GE(c.torus.bridge_log_fd, 0);
    // The bridge's messages reach the log line by line.
    fputs("bridge says hello\nand more\n", c.torus.bridge_log_stream);
    // A stdio stream on a pipe is normally fully buffered; without the flush the reader might
    // never see the text.
    fflush(c.torus.bridge_log_stream);
    // Waits for the second line. The pipe keeps the order, so the first must have been logged by
    // then and is checked without waiting.
    EXPECT_TRUE(coretest::eventually([&] { return log.contains("and more\n"); }));
    EXPECT_TRUE(log.contains("bridge says hello\n"));
    // Read again: the thread that runs is kept.
    int fd = c.torus.bridge_log_fd;
    // The first descriptor is still open, so a second pipe would have got a different number.
    read_params(c);
    EXPECT_EQ(c.torus.bridge_log_fd, fd);
    // Without torus support nothing of it is made.
    ASSERT_TRUE(load_config(""));
    cm d;
    read_params(d);
    EXPECT_EQ(d.timers.clean_partitions.interval(), 0);
    EXPECT_EQ(d.torus.bridge_log_pipe[0], nullptr);
}

TEST(Params, ParametersNeedTheirLocks) {
    // Without lock checks the statement below would not die, and the death test would fail.
    if (!lockorder::checking()) GTEST_SKIP() << "lock checks are in debug builds only";
    ASSERT_TRUE(load_config(""));
    // The statement runs in a child process, so its abort does not end the test program. The empty
    // pattern matches any output: only the death counts, brought about by calling init_params with
    // none of its locks held.
    EXPECT_DEATH(
        {
            cm c;
            c.init_params();
        },
        "");
}

}  // namespace
