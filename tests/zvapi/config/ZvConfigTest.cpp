/*
 * Checks how configuration texts become typed values, stanza lookups and error reports, and how a
 * running process moves from one configuration to the next. Tests on texts or single files go
 * through ZvConfig::build(), which hands back a private object whose reference the caller must
 * release or adopt. Tests of loading go through ZvConfig::load() and reread(), which replace the
 * configuration in force for the whole process, so they call load() on their own temporary
 * directory first. Faults are gathered in a ConfigErrors list with line and message, and a
 * configuration with faults is not put in force.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "zvapi/config/ZvConfig.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/core/Printer.h"

namespace {

// Four parent_path() steps lead from tests/zvapi/config/ZvConfigTest.cpp to the root: config,
// zvapi, tests, then the directory above. Moving this file to another depth means changing that
// count, or setting ZORV_TEST_SRC, which takes precedence.
std::string source_dir() {
    if (const char* e = std::getenv("ZORV_TEST_SRC")) return e;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

std::string sample_config() { return source_dir() + "/etc/Zorv_config"; }

// A configuration from texts; fails the test on errors.
ZvConfig* from_text(const std::string& config, const std::string& admin) {
    ConfigSource src;
    src.config_text = config;
    src.admin_text = admin;
    ConfigErrors errs;
    ZvConfig* c = ZvConfig::build(src, errs);
    // ADD_FAILURE marks the test failed but lets it run on, so the result may still be null here.
    // Callers check it before use, and they own the returned reference.
    for (const ConfigError& e : errs) ADD_FAILURE() << e.text();
    return c;
}

// The errors of a configuration that must not build.
ConfigErrors errors_of(const std::string& config, const std::string& admin) {
    ConfigSource src;
    src.config_text = config;
    src.admin_text = admin;
    ConfigErrors errs;
    ZvConfig* c = ZvConfig::build(src, errs);
    // An EXPECT rather than an ASSERT, because the fatal form returns without a value and cannot
    // be used in a function that returns the errors.
    EXPECT_EQ(c, nullptr) << config << admin;
    // Reached when a faulty text was accepted after all: the reference is dropped so that the
    // failed check does not also leak the object.
    if (c) c->rel_ref();
    return errs;
}

// A directory with a configuration and an administration file.
class ConfigDir {
public:
    ConfigDir() {
        // mkdtemp() replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zvconfig-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    // A configuration loaded from here stays in force after the directory is gone. A later test
    // must call load() on files of its own before it can reread.
    ~ConfigDir() { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        std::string p = dir_ + "/" + name;
        // The unnamed stream is closed at the end of this statement, so the text is on file before
        // the path is returned. Opening truncates, so writing the same name again replaces the
        // whole content.
        std::ofstream(p) << text;
        return p;
    }
    const std::string& path() const { return dir_; }

private:
    std::string dir_;
};

}  // namespace

TEST(ZvConfig, SampleFilesParse) {
    ConfigSource src;
    src.config_file = sample_config().c_str();
    ConfigErrors errs;
    // adopt() takes over the reference that build() returned, in place of the rel_ref() a raw
    // pointer would need.
    ConfigRef c = ConfigRef::adopt(ZvConfig::build(src, errs));
    for (const ConfigError& e : errs) ADD_FAILURE() << e.text();
    ASSERT_TRUE(c);
    const ZvCluster& cl = c->cluster();
    EXPECT_EQ(cl.scheduler_type(), SCHEDULER_BACKFILL);
    EXPECT_EQ(cl.negotiator_interval(), 30);
    EXPECT_EQ(cl.max_top_dogs(), 2);
    EXPECT_TRUE(cl.is_administrator("zorv"));
    EXPECT_FALSE(cl.is_administrator("alice"));
    EXPECT_EQ(cl.get_int("NEGOTIATOR_STREAM_PORT"), 9614);
    EXPECT_EQ(cl.get_int("MASTER_DGRAM_PORT"), 9617);
    EXPECT_EQ(cl.get_string("NEGOTIATOR_LOG"), "/var/zorv/log/NegotiatorLog");
    EXPECT_EQ(cl.get_string("BIN"), "/opt/zorv/bin");
    EXPECT_EQ(cl.get_debug("NEGOTIATOR_DEBUG"), 0x100000u | 0x20000u);
    EXPECT_EQ(c->admin_file(), (source_dir() + "/etc/Zorv_admin").c_str());

    // The vectors of a rule run in parallel: entry i of class_names, rules and methods describe
    // the same preempted class, so "batch" goes with ALL and VACATE, and the second class with
    // ENOUGH and SUSPEND.
    const PreemptClassRule* pr = cl.getPreemptclass("urgent");
    ASSERT_NE(pr, nullptr);
    ASSERT_EQ(pr->class_names.size(), 2u);
    EXPECT_EQ(pr->class_names[0], "batch");
    EXPECT_EQ(pr->rules[0], PREEMPT_RULE_ALL);
    EXPECT_EQ(pr->methods[0], PREEMPT_VACATE);
    EXPECT_EQ(pr->rules[1], PREEMPT_RULE_ENOUGH);
    EXPECT_EQ(pr->methods[1], PREEMPT_SUSPEND);
    // A class without a rule gives null, not an empty rule, so callers have to test the pointer.
    EXPECT_EQ(cl.getPreemptclass("small"), nullptr);
    const StartClassRule* sc = cl.getCMStartclass("batch");
    ASSERT_NE(sc, nullptr);
    EXPECT_EQ(sc->class_names.size(), 2u);
    // counts is indexed like class_names, so 8 is the limit of the second class named in the rule.
    EXPECT_EQ(sc->counts[1], 8);
    ASSERT_EQ(sc->excluded.size(), 1u);
    EXPECT_EQ(sc->excluded[0], "data_stage");

    EXPECT_EQ(c->stanzas(STANZA_MACHINE).size(), 6u);  // default, cm1, node1-4
    // The "default" stanza supplies values but is no machine, so the six machine stanzas give five
    // names.
    std::vector<string> names = c->machine_list();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_EQ(names[0], "cm1");
    EXPECT_EQ(names[4], "node4");
    EXPECT_FALSE(c->multicluster());
    EXPECT_FALSE(cl.multicluster());
    EXPECT_EQ(cl.config(), c.get());
    EXPECT_EQ(c->local_cluster(), nullptr);
    EXPECT_FALSE(cl.enforce_resources());
    auto cms = c->central_managers();
    // One primary central manager is the most a configuration may have, so two entries mean that
    // alternates are listed as well.
    ASSERT_EQ(cms.size(), 2u);
    EXPECT_EQ(cms[0]->name(), "cm1");
    EXPECT_EQ(cms[1]->name(), "node3");
    // The lookup accepts a name with its domain, although machine_list() gives the short form
    // "node4".
    const ZvStanza* n4 = c->machine("node4.example.com");
    ASSERT_NE(n4, nullptr);
    EXPECT_EQ(n4->get_int("max_starters"), 8);
    EXPECT_EQ(c->machine("node1")->get_int("max_starters"), 4);  // from the default machine stanza
    EXPECT_TRUE(c->machine("cm1")->get_list("class").empty());   // given empty, not inherited
    EXPECT_EQ(c->machine("node2")->get_list("feature").size(), 1u);
    EXPECT_EQ(c->stanza("small", STANZA_CLASS)->max_top_dogs(), 1);
    EXPECT_EQ(c->stanza("batch", STANZA_CLASS)->max_top_dogs(), 2);  // MAX_TOP_DOGS of the sample
    // Class-user limits: batch's own, then the default class's "user default".
    const ZvStanza* batch = c->stanza("batch", STANZA_CLASS);
    EXPECT_EQ(c->substanza_or_default(batch, "alice")->maxidle(), 4);
    EXPECT_EQ(c->substanza_or_default(batch, "bob")->maxjobs(), 3);
    EXPECT_EQ(c->substanza_or_default(c->stanza("small", STANZA_CLASS), "bob")->maxjobs(), 4);
    EXPECT_EQ(c->stanza_or_default("dave", STANZA_USER)->maxqueued(), 20);
    EXPECT_EQ(c->stanza("carol", STANZA_USER)->maxqueued(), -1);  // given -1: no limit, not the default's 20
    auto classes = n4->get_amounts("class");
    ASSERT_EQ(classes.size(), 4u);
    EXPECT_EQ(classes[0].first, "small");
    EXPECT_EQ(classes[0].second, 4);
    EXPECT_EQ(classes[3].first, "data_stage");
    // Starts at 0 so that the 1 checked below can only have been written by the evaluation.
    int start = 0;
    EXPECT_EQ(evaluate_bool(c->machine("node2")->get_expr("start"), start, {}), EXPR_OK);
    EXPECT_EQ(start, 1);

    // SYSPRIO of the sample against a step's variables.
    ExprVars step;
    // The expected -720 follows from these two inputs together with the SYSPRIO line of the sample
    // file, so a change to either needs a new result here.
    step.set_int("QDate", 120);
    step.set_int("UserRunningJobs", 1);
    int prio = 0;
    EXPECT_EQ(evaluate_int(cl.sysprio(), prio, {&step}), EXPR_OK);
    EXPECT_EQ(prio, -720);
}

TEST(ZvConfig, StanzaFallBacksToDefaultThenBuiltIn) {
    // The user and class stanzas leave different values out on purpose of the lookup order: each
    // value is searched on its own, so one stanza can answer with its own maxjobs and an inherited
    // maxqueued.
    ConfigRef c = ConfigRef::adopt(from_text("", R"(
default: type = user
    maxjobs = 8
    maxqueued = 20
alice: type = user
    maxjobs = 2
default: type = class
    max_total_tasks = 64
    user default {
        maxidle = 7
    }
    user carol {
        maxqueued = 9
    }
batch: type = class
    maxjobs = 5
    user alice {
        maxjobs = 1
    }
small: type = class
    user default {
        maxjobs = 3
    }
solo: type = group
)"));
    ASSERT_TRUE(c);
    // A named stanza's own value, the "default" stanza's, the built-in one.
    const ZvStanza* alice = c->stanza_or_default("alice", STANZA_USER);
    EXPECT_EQ(alice->maxjobs(), 2);
    EXPECT_EQ(alice->maxqueued(), 20);
    // Neither alice nor the default user stanza gives maxidle, so the built-in -1, no limit, is
    // what remains.
    EXPECT_EQ(alice->maxidle(), -1);
    // has() looks at what the stanza itself was given. maxqueued reads as 20 through the default
    // stanza, yet has() is false for it.
    EXPECT_TRUE(alice->has("maxjobs"));
    EXPECT_FALSE(alice->has("maxqueued"));
    // A user without a stanza gets the default stanza itself.
    const ZvStanza* zed = c->stanza_or_default("zed", STANZA_USER);
    // The result carries the name "default" and not "zed", so a caller that needs the user's name
    // must keep it separately.
    EXPECT_EQ(zed->name(), "default");
    EXPECT_EQ(zed->maxjobs(), 8);
    // No "default" group stanza: the built-in default, no limits.
    const ZvStanza* g = c->stanza_or_default("nobody", STANZA_GROUP);
    ASSERT_NE(g, nullptr);
    // Lookups of the or_default kind give a usable stanza even when the files hold none of that
    // type; is_builtin() tells this case apart.
    EXPECT_TRUE(g->is_builtin());
    EXPECT_EQ(g->maxjobs(), -1);
    EXPECT_EQ(g->max_reservation_expiration(), -1);
    EXPECT_EQ(c->stanza_or_default("solo", STANZA_GROUP)->maxjobs(), -1);
    // Classes.
    const ZvStanza* batch = c->stanza("batch", STANZA_CLASS);
    EXPECT_EQ(batch->maxjobs(), 5);
    EXPECT_EQ(batch->max_total_tasks(), 64);
    EXPECT_EQ(batch->max_top_dogs(), 1);  // the cluster's MAX_TOP_DOGS: a count below it is never refused by it
    // Sub-stanzas: the user's own, else the class's "default", else those
    // of the "default" class stanza, else built-in.
    const ZvStanza* ba = c->substanza_or_default(batch, "alice");
    EXPECT_EQ(ba->maxjobs(), 1);
    EXPECT_EQ(ba->maxidle(), 7);     // batch has no default sub-stanza: the default class's
    EXPECT_EQ(ba->maxqueued(), -1);  // not carol's
    EXPECT_EQ(ba->parent(), batch);
    const ZvStanza* bb = c->substanza_or_default(batch, "bob");
    // Batch has no sub-stanza for bob and no "user default", so the one of the default class is
    // returned. Its parent() is therefore the default class and not batch, and cannot be used to
    // learn which class was asked about.
    EXPECT_EQ(bb->name(), "default");
    EXPECT_EQ(bb->parent()->name(), "default");
    // Batch has neither carol nor a default of its own, so the search reaches carol in the default
    // class: maxqueued 9 is hers, and maxidle 7 comes from the "user default" beside her.
    EXPECT_EQ(c->substanza_or_default(batch, "carol")->maxqueued(), 9);
    EXPECT_EQ(c->substanza_or_default(batch, "carol")->maxidle(), 7);
    const ZvStanza* small = c->stanza("small", STANZA_CLASS);
    EXPECT_EQ(c->substanza_or_default(small, "alice")->maxjobs(), 3);
    EXPECT_EQ(c->substanza_or_default(small, "alice")->maxidle(), 7);  // small's default, then the default class's
    EXPECT_EQ(c->substanza_or_default(small, "carol")->maxqueued(), -1);  // small's default comes first
    // A class without a stanza uses the "default" class stanza for the lookup.
    const ZvStanza* other = c->stanza_or_default("other", STANZA_CLASS);
    EXPECT_EQ(other->name(), "default");
    EXPECT_EQ(c->substanza_or_default(other, "alice")->maxidle(), 7);
    // Without any "default" class sub-stanza: the built-in one.
    ConfigRef bare = ConfigRef::adopt(from_text("", "batch: type = class\n  user alice {\n    maxjobs = 1\n  }\n"));
    ASSERT_TRUE(bare);
    const ZvStanza* bare_batch = bare->stanza("batch", STANZA_CLASS);
    EXPECT_TRUE(bare->substanza_or_default(bare_batch, "bob")->is_builtin());
    EXPECT_EQ(bare->substanza_or_default(bare_batch, "alice")->maxidle(), -1);
    // A configuration without any stanza still answers every type.
    ConfigRef empty = ConfigRef::adopt(from_text("", ""));
    ASSERT_TRUE(empty);
    for (int t : {STANZA_CLASS, STANZA_GROUP, STANZA_USER, STANZA_MACHINE}) {
        const ZvStanza* s = empty->stanza_or_default("x", t);
        ASSERT_NE(s, nullptr) << t;
        EXPECT_TRUE(s->is_builtin());
    }
    // The built-in class stanza can itself serve as the parent of a sub-stanza lookup, so the two
    // calls chain without a null check between them.
    EXPECT_TRUE(empty->substanza_or_default(empty->stanza_or_default("x", STANZA_CLASS), "u")->is_builtin());
}

TEST(ZvConfig, ValuesMacrosAndDefaults) {
    // Set before the build because the environment is consulted while the configuration is built;
    // the last argument replaces a value that is already there.
    setenv("ZORV_MUNGE_SOCKET", "/tmp/zv-test-munge.sock", 1);
    ConfigRef c = ConfigRef::adopt(from_text("LOG = /srv/zorv/$(NAME)\n"
                          "NAME = logs\n"
                          "NEGOTIATOR_LOG = $(LOG)/cm.log\n"
                          "COST = $$5\n"
                          "MAX_MASTER_LOG = 2M\n"
                          "FS_NOTIFY = 1GB, 2GB\n"
                          "NEGOTIATOR_LOADAVG_INCREMENT = 0.25\n"
                          "SCHEDULER_TYPE = api\n"
                          "START_DAEMONS = no\n"
                          "MUNGE_SOCKET = /ignored\n"
                          "MASTER_DEBUG = D_ALL -D_LOCK\n",
                          ""));
    // Removed before the ASSERT below, which would leave the test on failure and let the variable
    // reach later tests. The socket path is still right afterwards, so it was taken during the
    // build.
    unsetenv("ZORV_MUNGE_SOCKET");
    ASSERT_TRUE(c);
    const ZvCluster& cl = c->cluster();
    // NAME is defined one line after LOG uses it, so macros are resolved once the whole text is
    // known: /srv/zorv/$(NAME) becomes /srv/zorv/logs, and $(LOG)/cm.log then builds on that
    // result.
    EXPECT_EQ(cl.get_string("LOG"), "/srv/zorv/logs");
    EXPECT_EQ(cl.get_string("NEGOTIATOR_LOG"), "/srv/zorv/logs/cm.log");
    EXPECT_EQ(cl.get_string("MASTER_LOG"), "/srv/zorv/logs/MasterLog");  // default through a macro
    EXPECT_EQ(cl.get_int64("MAX_MASTER_LOG"), 2 * 1024 * 1024);
    int64_t lo, hi;
    cl.get_pair("FS_NOTIFY", lo, hi);
    EXPECT_EQ(lo, 1024LL * 1024 * 1024);
    // Size suffixes count in powers of 1024. 2GB is 2147483648, one more than a 32-bit int can
    // hold, hence the int64_t pair and the LL constants.
    EXPECT_EQ(hi, 2048LL * 1024 * 1024);
    EXPECT_DOUBLE_EQ(cl.get_float("NEGOTIATOR_LOADAVG_INCREMENT"), 0.25);
    EXPECT_DOUBLE_EQ(cl.loadavg_increment(), 0.25);
    EXPECT_EQ(cl.scheduler_type(), SCHEDULER_API);
    EXPECT_FALSE(cl.get_bool("START_DAEMONS"));
    EXPECT_EQ(cl.munge_socket(), "/tmp/zv-test-munge.sock");  // the environment wins
    EXPECT_TRUE(cl.is_set("MUNGE_SOCKET"));
    // is_set() tells given from defaulted: MAX_TOP_DOGS still reads as 1 below although no line
    // sets it.
    EXPECT_FALSE(cl.is_set("MAX_TOP_DOGS"));
    // A leading minus takes a class out of the mask again: with -D_LOCK bit 0x20 is clear, while
    // 0x100000 from D_ALL stays.
    EXPECT_EQ(cl.get_debug("MASTER_DEBUG") & 0x20, 0u);
    EXPECT_NE(cl.get_debug("MASTER_DEBUG") & 0x100000, 0u);
    // Defaults installed for the expressions.
    ExprVars m;
    m.set_float("LoadAvg", 2.0);
    float mp = 0;
    // The default expression is 0 - (LoadAvg), so a load of 2.0 gives a priority of -2.0.
    EXPECT_EQ(evaluate_float(cl.machprio(), mp, {&m}), EXPR_OK);
    EXPECT_FLOAT_EQ(mp, -2.0f);
    EXPECT_EQ(cl.machprio()->source, "MACHPRIO = 0 - (LoadAvg)");  // the default, as the daemon logs it
    EXPECT_EQ(cl.sysprio()->source, "SYSPRIO = 0");
    EXPECT_FALSE(cl.is_set("MACHPRIO"));
    // Starts at 7 so that the 0 below proves the evaluation stored a result.
    int sp = 7;
    EXPECT_EQ(evaluate_int(cl.sysprio(), sp, {}), EXPR_OK);
    EXPECT_EQ(sp, 0);
    EXPECT_EQ(cl.get_int("MAX_TOP_DOGS"), 1);
    // The default is the lowest int, so no int priority can lie below the threshold until one is
    // configured.
    EXPECT_EQ(cl.get_int("SYSPRIO_THRESHOLD_TO_IGNORE_STEP"), INT32_MIN);
    EXPECT_FALSE(cl.fair_share_on());
    // An unknown keyword reads as 0 without any error, so a misspelt name in a call to a getter
    // would go unnoticed.
    EXPECT_EQ(cl.get_int("NO_SUCH_KEYWORD"), 0);
}

// The values kept beside the table for the pass's frequent reads agree with
// the table, whether given or defaulted; keywords are looked up in any case.
TEST(ZvConfig, FrequentValuesFollowTheTable) {
    // One text and the values it must produce; a member whose keyword is absent from the text
    // holds the default.
    struct Case {
        const char* text;
        int preemption;
        double loadavg;
        bool scale_across;
        int threshold;
    };
    // The rows cover nothing given, upper-case keywords, and lower or mixed case in both keywords
    // and values. FULL reads as 2 and no_adapter as 3, and the third row leaves out the load
    // increment, so the default 0.5 must show.
    const Case cases[] = {
        {"", 0, 0.5, false, INT32_MIN},
        {"PREEMPTION_SUPPORT = FULL\nNEGOTIATOR_LOADAVG_INCREMENT = 1.5\nSCALE_ACROSS_SCHEDULING = true\n"
         "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = -40\n",
         2, 1.5, true, -40},
        {"preemption_support = no_adapter\nScale_Across_Scheduling = yes\nsysprio_threshold_to_ignore_step = 7\n", 3,
         0.5, true, 7},
    };
    for (const Case& k : cases) {
        ConfigRef c = ConfigRef::adopt(from_text(k.text, ""));
        ASSERT_TRUE(c) << k.text;
        const ZvCluster& cl = c->cluster();
        EXPECT_EQ(cl.preemption_support(), k.preemption) << k.text;
        // Compares the separately kept value with the table's, since an update that reached one
        // and not the other would make the two ways of reading disagree.
        EXPECT_EQ(cl.preemption_support(), cl.get_int("PREEMPTION_SUPPORT")) << k.text;
        EXPECT_DOUBLE_EQ(cl.loadavg_increment(), k.loadavg) << k.text;
        EXPECT_EQ(cl.scale_across_scheduling(), k.scale_across) << k.text;
        EXPECT_EQ(cl.scale_across_scheduling(), cl.get_bool("scale_across_SCHEDULING")) << k.text;
        EXPECT_EQ(cl.sysprio_threshold_to_ignore_step(), k.threshold) << k.text;
        EXPECT_EQ(cl.sysprio_threshold_to_ignore_step(), cl.get_int("Sysprio_Threshold_To_Ignore_Step")) << k.text;
    }
}

TEST(ZvConfig, FaultsNameFileLineAndReason) {
    // One faulty pair of texts. Mostly one of the two is empty; the last row has a bad START in
    // the first text and a machine stanza in the second, and the fault must still be reported
    // once, against the first.
    struct Case {
        const char* config;
        const char* admin;
        int line;
        // Part of the message, not all of it. Positions in expressions count from 0: in "QDate) ||
        // (1" the stray bracket is at 5. That row also shows the text is parsed as it stands,
        // since wrapping it in brackets would make it valid.
        const char* fragment;
    } cases[] = {
        {"MAX_TOP_DOGS = many\n", "", 1, "MAX_TOP_DOGS: \"many\" is not an integer"},
        {"A = 1\nSTART_DAEMONS = perhaps\n", "", 2, "is not true or false"},
        {"MASTER_STREAM_PORT = 70000\n", "", 1, "not a port number"},
        {"SCHEDULER_TYPE = FAST\n", "", 1, "is not one of HOLD_AND_DEFER, BACKFILL, API"},
        {"SCHEDULER_TYPE = 7\n", "", 1, "is not one of"},
        {"MACHPRIO = 0 - (LoadAvg\n", "", 1, "syntax error at position"},
        {"SYSPRIO = QDate) || (1\n", "", 1, "syntax error at position 5"},
        {"LOG = $(NOWHERE)/x\n", "", 1, "$(NOWHERE) is not defined"},
        {"A = $(B)\nB = $(A)\nLOG = $(A)\n", "", 3, "names itself"},
        {"FS_SUSPEND = 2G, 1G\n", "", 1, "low mark is above the high mark"},
        {"NEGOTIATOR_DEBUG = D_SCHED D_NOSUCH\n", "", 1, "unknown debug class \"D_NOSUCH\""},
        {"PREEMPT_CLASS[a] = ALL:xx { b }\n", "", 1, "not a preemption method"},
        {"PREEMPT_CLASS[a] = SOME { b }\n", "", 1, "is not ALL or ENOUGH"},
        {"PREEMPT_CLASS[a] = ALL { }\n", "", 1, "no class named"},
        {"START_CLASS[a] = (a < -1)\n", "", 1, "START_CLASS[a]"},
        {"START_CLASS[a] = (a < 2) (b < 3)\n", "", 1, "expected \"&&\""},
        {"START_CLASS_EXCLUDE[a] = b\n", "", 1, "without START_CLASS[a]"},
        {"MAX_TOP_DOGS[a] = 2\n", "", 1, "takes no [name]"},
        {"", "a: type = user\n  maxjobs = lots\n", 2, "maxjobs: \"lots\" is not an integer"},
        {"", "a: type = user\n  max_jobs = 3\n", 2, "\"max_jobs\" is not a keyword of user stanzas"},
        {"", "a: type = user\n  maxjobs = 3\n  maxjobs = 4\n", 3, "given twice in stanza a"},
        {"", "a: type = user\nb: type = group\na: type = user\n", 3, "user stanza a is given twice"},
        {"", "a: type = queue\n", 1, "\"queue\" is not a stanza type"},
        {"", "a: type = user\n  user b {\n  }\n", 2, "belong in class stanzas only"},
        {"", "c: type = class\n  user b {\n  }\n  user b {\n  }\n", 4, "given twice in class c"},
        {"", "m: type = machine\n  adapter_stanzas = eth9\n", 1, "adapter stanza eth9, which does not exist"},
        {"", "m: type = machine\n  class = a(2 b\n", 2, "is not a name or \"name(amount)\""},
        {"", "m: type = machine\n  resources = ConsumableCpus(x)\n", 2, "resources: \"ConsumableCpus(x)\""},
        {"", "c: type = class\n  max_resources = mem(-1)\n", 2, "class c: max_resources"},
        {"FLOATING_RESOURCES = lic(3) bad(\n", "", 1, "FLOATING_RESOURCES: \"bad(\""},
        {"", "m: type = machine\n  central_manager = true\nn: type = machine\n  central_manager = true\n", 3,
         "second primary central manager"},
        {"", "m: type = machine\n  start = Memory >\n", 2, "syntax error"},
        {"", "a: type = cluster\n  local = true\nb: type = cluster\n  local = yes\n", 3, "second local cluster"},
        {"", "m: type = machine\n  central_manager = sometimes\n", 2, "not one of false, true, alternate"},
        {"START = Memory >\n", "m: type = machine\n", 1, "START: expression"},
    };
    for (const Case& c : cases) {
        ConfigErrors errs = errors_of(c.config, c.admin);
        // Fatal on purpose, because errs.back() and errs[0] below need at least one entry.
        ASSERT_FALSE(errs.empty()) << c.config << c.admin;
        // One fault, one line: defaults built on a faulty value add none.
        EXPECT_EQ(errs.size(), 1u) << c.config << c.admin << " -> " << errs.back().text();
        bool found = false;
        // This string type's find() returns -1 for no match, so >= 0 means found. The comparison
        // would always hold for the unsigned result of std::string.
        for (const ConfigError& e : errs)
            if (e.line == c.line && e.message.find(c.fragment) >= 0) found = true;
        EXPECT_TRUE(found) << c.config << c.admin << " -> " << errs[0].text();
        // The printed form carries the line between colons, for example ":2: ", so the number in
        // the text must agree with the line member.
        EXPECT_NE(errs[0].text().find(string::format(":%d: ", errs[0].line).c_str()), -1);
    }
}

TEST(ZvConfig, GlobalLoadRereadAndRefusal) {
    ConfigDir d;
    std::string cfg = d.write("Zorv_config", "MAX_TOP_DOGS = 3\nNEGOTIATOR_INTERVAL = 15\n");
    d.write("Zorv_admin", "alice: type = user\n  maxjobs = 2\n");
    ConfigErrors errs;
    ASSERT_TRUE(ZvConfig::load(string(cfg), &errs)) << (errs.empty() ? "" : errs[0].text().c_str());
    EXPECT_TRUE(ZvConfig::loaded());
    // Taken from the load rather than assumed, since other tests in the same process may already
    // have raised the count. Later checks compare against gen, not a fixed number.
    int gen = ZvConfig::global_config_count.load();
    EXPECT_EQ(ZvConfig::current()->generation(), gen);
    EXPECT_EQ(ZvConfig::this_cluster->max_top_dogs(), 3);

    // Stands for an object that remembers the generation it was last set up from. It is current
    // while its count equals the global one, and goes stale as soon as a reread raises that.
    ConfigCount machine;
    ZvConfig::set_config_count(machine, gen);
    EXPECT_TRUE(ZvConfig::isCurrent(machine));

    // Stanza lookups through the configuration in force, with references.
    const ZvStanza* a = ZvConfig::find_stanza("alice", STANZA_USER);
    // The reference is kept until after the successful reread further down, to show what a holder
    // of an old stanza sees.
    ASSERT_NE(a, nullptr);
    // find_stanza() gives null where get_stanza() below falls back to a default. Null carries no
    // reference, so there is nothing to release here.
    EXPECT_EQ(ZvConfig::find_stanza("bob", STANZA_USER), nullptr);
    const ZvStanza* b = ZvConfig::get_stanza("bob", STANZA_USER);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->is_builtin());
    // A built-in stanza is released like any other, so callers need not ask where it came from.
    b->rel_ref("test");
    // The administration file has no class stanza, so this is the built-in default class and the
    // sub-stanza taken from it is built in too.
    const ZvStanza* dc = ZvConfig::get_stanza("default", STANZA_CLASS);
    const ZvStanza* sub = ZvConfig::get_substanza(dc, "alice");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->maxjobs(), -1);
    // The find and get forms differ for sub-stanzas in the same way: null here, a built-in stanza
    // from the call above.
    EXPECT_EQ(ZvConfig::find_substanza(dc, "alice"), nullptr);
    sub->rel_ref("test");
    dc->rel_ref("test");

    // A reread with one bad line is refused; every value stays.
    d.write("Zorv_config", "MAX_TOP_DOGS = 9\nNEGOTIATOR_INTERVAL = soon\n");
    // Emptied before each checked reread so that the exact count below concerns that attempt
    // alone.
    errs.clear();
    EXPECT_FALSE(ZvConfig::reread(&errs));
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_EQ(errs[0].text(), (cfg + ":2: NEGOTIATOR_INTERVAL: \"soon\" is not an integer").c_str());
    // MAX_TOP_DOGS = 9 was a good line, but it came with a bad one. Nothing of a refused file is
    // applied, so the value stays 3.
    EXPECT_EQ(ZvConfig::this_cluster->max_top_dogs(), 3);
    EXPECT_EQ(ZvConfig::this_cluster->negotiator_interval(), 15);
    // A refusal leaves the count alone; otherwise objects would be taken for stale and refreshed
    // from an unchanged configuration.
    EXPECT_EQ(ZvConfig::global_config_count.load(), gen);
    EXPECT_TRUE(ZvConfig::isCurrent(machine));
    // A bad stanza line refuses the reread just the same.
    d.write("Zorv_config", "MAX_TOP_DOGS = 9\n");
    d.write("Zorv_admin", "alice: type = user\n  maxjobs = two\n");
    EXPECT_FALSE(ZvConfig::reread());
    EXPECT_EQ(ZvConfig::this_cluster->max_top_dogs(), 3);
    const ZvStanza* still = ZvConfig::find_stanza("alice", STANZA_USER);
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->maxjobs(), 2);
    still->rel_ref("test");
    // Every fault of a refused file is reported, not only the first.
    d.write("Zorv_config", "MAX_TOP_DOGS = nine\nSCHEDULER_TYPE = FAST\n");
    d.write("Zorv_admin", "alice: type = user\n  maxjobs = two\n  maxidle = 1\n  maxqueued = x\n");
    errs.clear();
    EXPECT_FALSE(ZvConfig::reread(&errs));
    ASSERT_EQ(errs.size(), 4u);
    EXPECT_EQ(errs[0].line, 1);
    EXPECT_EQ(errs[1].line, 2);
    EXPECT_EQ(errs[2].line, 2);
    EXPECT_EQ(errs[3].line, 4);
    EXPECT_NE(errs[3].text().find("Zorv_admin:4: maxqueued"), -1) << errs[3].text();
    EXPECT_EQ(ZvConfig::global_config_count.load(), gen);
    d.write("Zorv_config", "MAX_TOP_DOGS = 9\n");

    // A good reread is swapped in; the old stanza stays valid while held.
    d.write("Zorv_admin", "alice: type = user\n  maxjobs = 6\n");
    ASSERT_TRUE(ZvConfig::reread());
    // Exactly one step, although three rereads were refused in between.
    EXPECT_EQ(ZvConfig::global_config_count.load(), gen + 1);
    EXPECT_EQ(ZvConfig::this_cluster->max_top_dogs(), 9);
    EXPECT_FALSE(ZvConfig::isCurrent(machine));
    EXPECT_EQ(a->maxjobs(), 2);  // the old configuration is still pinned
    // A stanza leads back to the configuration it belongs to, which keeps its own generation after
    // the swap.
    EXPECT_EQ(a->config()->generation(), gen);
    // Gives up the hold on the old configuration; a must not be used after this.
    a->rel_ref("test");
    const ZvStanza* a2 = ZvConfig::find_stanza("alice", STANZA_USER);
    ASSERT_NE(a2, nullptr);
    EXPECT_EQ(a2->maxjobs(), 6);
    a2->rel_ref("test");

    // A missing file is an error of its own.
    std::filesystem::remove(d.path() + "/Zorv_admin");
    errs.clear();
    EXPECT_FALSE(ZvConfig::reread(&errs));
    ASSERT_FALSE(errs.empty());
    // A file that cannot be opened has no line to name, so the text goes straight from the file
    // name to the reason.
    EXPECT_NE(errs[0].text().find("Zorv_admin: cannot open"), -1);
    EXPECT_EQ(ZvConfig::this_cluster->max_top_dogs(), 9);
}

TEST(ZvConfig, LocalConfigOverrides) {
    ConfigDir d;
    // $(CONFIG_DIR) is not defined in the text; it stands for the directory of this file, where
    // "local" is written later. The empty ADMIN_FILE lets the build succeed without an
    // administration file.
    std::string cfg = d.write("Zorv_config", "MAX_TOP_DOGS = 3\nLOCAL_CONFIG = $(CONFIG_DIR)/local\nADMIN_FILE =\n");
    ConfigSource src;
    src.config_file = cfg.c_str();
    ConfigErrors errs;
    ZvConfig* c = ZvConfig::build(src, errs);
    ASSERT_NE(c, nullptr);  // the local file is optional
    EXPECT_EQ(c->cluster().max_top_dogs(), 3);
    c->rel_ref();
    d.write("local", "MAX_TOP_DOGS = 5\n");
    // The source description is unchanged; the build reads the files anew and now finds the local
    // one, whose 5 replaces the 3 of the main file.
    c = ZvConfig::build(src, errs);
    ASSERT_NE(c, nullptr) << (errs.empty() ? "" : errs[0].text().c_str());
    EXPECT_EQ(c->cluster().max_top_dogs(), 5);
    c->rel_ref();
}

// Readers on several threads while the configuration is reread and swapped.
TEST(ZvConfig, ReadersRunWhileRereading) {
    // Both files hold the same number in every version, so a reader that sees maxjobs differ from
    // MAX_TOP_DOGS has mixed two configurations.
    ConfigDir d;
    std::string cfg = d.write("Zorv_config", "MAX_TOP_DOGS = 1\n");
    d.write("Zorv_admin", "alice: type = user\n  maxjobs = 1\n");
    ASSERT_TRUE(ZvConfig::load(string(cfg)));
    // Shared by the reader threads without a lock, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                // The reference pins one configuration for this round. Reading through the global
                // pointer each time could catch a swap between the two values.
                ConfigRef c = ZvConfig::current();
                int dogs = c->cluster().max_top_dogs();
                const ZvStanza* s = c->stanza("alice", STANZA_USER);
                // Both values come from one configuration.
                if (!s || s->maxjobs() != dogs) ++bad;
                // Looks in whatever is in force at this moment, possibly newer than c, so its
                // value is not compared. It exercises taking and dropping a reference while
                // another thread swaps.
                const ZvStanza* p = ZvConfig::find_stanza("alice", STANZA_USER);
                if (p) p->rel_ref("reader");
                ++reads;
            }
        });
    // Version 1 is already loaded, so the loop starts at 2 and ends with 59. Readers touch no
    // files, so the moment when only one of the two is rewritten cannot reach them before reread()
    // runs.
    for (int i = 2; i < 60; ++i) {
        d.write("Zorv_config", "MAX_TOP_DOGS = " + std::to_string(i) + "\n");
        d.write("Zorv_admin", "alice: type = user\n  maxjobs = " + std::to_string(i) + "\n");
        ASSERT_TRUE(ZvConfig::reread());
    }
    stop = true;
    // The readers capture the local variables by reference, so they must have ended before the
    // test returns or the counters are judged.
    for (auto& t : readers) t.join();
    // Without a single round the zero in bad would prove nothing.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(ZvConfig::this_cluster->max_top_dogs(), 59);
}

// Every keyword has its line in docs/configuration.md.
TEST(ZvConfig, EveryKeywordIsDocumented) {
    std::ifstream in(source_dir() + "/docs/configuration.md");
    ASSERT_TRUE(in) << source_dir();
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    std::string doc((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The keyword must fill a table cell, as in "| `MAX_TOP_DOGS` |". A mention in running text,
    // or inside a longer keyword, does not count.
    auto documented = [&](const char* kw) { return doc.find(std::string("| `") + kw + "` |") != std::string::npos; };
    const KeywordTable& t = cluster_keywords();
    for (size_t i = 0; i < t.size(); ++i) EXPECT_TRUE(documented(t[i].keyword)) << t[i].keyword;
    // The list is kept by hand, so a new stanza type has to be added here before its keywords are
    // checked.
    for (int type : {STANZA_CLASS, STANZA_GROUP, STANZA_USER, STANZA_MACHINE, STANZA_ADAPTER, STANZA_CLUSTER,
                     STANZA_CLASS_USER}) {
        const KeywordTable* st = stanza_keywords(type);
        ASSERT_NE(st, nullptr);
        for (size_t i = 0; i < st->size(); ++i) EXPECT_TRUE(documented((*st)[i].keyword)) << (*st)[i].keyword;
    }
}

TEST(ConfigValue, NameAmountLists) {
    std::vector<std::pair<string, int64_t>> out;
    string why;
    // A bare name counts 1 and repeats add up at the place of the first: small 1 + 1 = 2, big 2 +
    // 1 = 3. Commas separate like blanks, so five words give three entries.
    ASSERT_TRUE(parse_name_amounts(split_words("small small big(2), ConsumableMemory(16G) big"), out, why)) << why;
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].first, "small");
    EXPECT_EQ(out[0].second, 2);
    EXPECT_EQ(out[1].second, 3);  // big(2) and big add up
    EXPECT_EQ(out[2].second, 16LL * 1024 * 1024 * 1024);
    // One bad word fails the whole list, as "a b(2)x" shows with its good first word. Empty names,
    // open brackets, amounts that are not numbers and negative amounts are refused.
    for (const char* bad : {"(2)", "a(", "a(2", "a(b)", "a(-1)", "a b(2)x", "x/y"})
        EXPECT_FALSE(parse_name_amounts(split_words(bad), out, why)) << bad;
}

// The cluster values answer for the cluster stanzas of their configuration,
// so ZvConfig::this_cluster reaches the multicluster setting too.
TEST(ZvConfig, ClusterStanzasThroughTheClusterValues) {
    ConfigRef c = ConfigRef::adopt(from_text("ENFORCE_RESOURCE_USAGE = ConsumableCpus\n", R"(
default: type = cluster
    inbound_schedd_port = 9700
east: type = cluster
    local = true
    inbound_hosts = e1
west: type = cluster
    main_scale_across_cluster = true
)"));
    ASSERT_TRUE(c);
    const ZvCluster& cl = c->cluster();
    EXPECT_TRUE(cl.multicluster());
    ASSERT_NE(cl.local_cluster(), nullptr);
    EXPECT_EQ(cl.local_cluster()->name(), "east");
    // East does not give this port itself; 9700 comes from the default cluster stanza, as with
    // other stanza types.
    EXPECT_EQ(cl.local_cluster()->get_int("inbound_schedd_port"), 9700);
    ASSERT_NE(cl.main_scale_across_cluster(), nullptr);
    EXPECT_EQ(cl.main_scale_across_cluster()->name(), "west");
    EXPECT_TRUE(cl.enforce_resources());
    // Resource names are matched in any case, and one that is not listed is not enforced even
    // though enforcement as a whole is on.
    EXPECT_TRUE(cl.enforces("consumablecpus"));
    EXPECT_FALSE(cl.enforces("ConsumableMemory"));
    // Before any load the built-in configuration has no cluster stanzas.
    ConfigRef builtin = ConfigRef::adopt(from_text("", ""));
    EXPECT_FALSE(builtin->cluster().multicluster());
    EXPECT_EQ(builtin->cluster().local_cluster(), nullptr);
}

// The database DSN may hold a password: the configuration dump names it
// set but never shows it.
TEST(ZvConfig, SecretValuesStayOutOfTheLog) {
    // The value contains blanks and further equal signs, so only the first one may separate
    // keyword from value.
    ConfigRef c = ConfigRef::adopt(from_text("ZORV_DB = host=db1 user=zorv password=hunter2\nLOG = /srv/log\n", ""));
    ASSERT_TRUE(c);
    std::string out;
    {
        // The capture is confined to this block, so the text is copied out before it ends; the
        // mask asks for the configuration lines that the dump writes.
        coretest::LogCapture log(D_ALWAYS | D_CONFIG);
        c->print_btree_info("TEST");
        out = log.text();
    }
    EXPECT_NE(out.find("TEST: LOG = /srv/log"), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("TEST: ZORV_DB = (set, not shown)"), std::string::npos);
    EXPECT_EQ(out.find("hunter2"), std::string::npos);
    // Hiding applies to the dump alone. The getter returns the full value, password included, so
    // its callers must keep it out of their own messages.
    EXPECT_EQ(c->cluster().get_string("ZORV_DB"), "host=db1 user=zorv password=hunter2");
}

// A configuration count changes under its lock "config_count_lock", traced.
TEST(ZvConfig, ConfigCountTracesItsLock) {
    ConfigCount count;
    std::string out;
    {
        // D_LOCK is part of the mask because the trace of the lock is what the test looks for.
        coretest::LogCapture log(D_ALWAYS | D_LOCK);
        ZvConfig::set_config_count(count, 0);
        out = log.text();
    }
    EXPECT_EQ(count.get(), 0);
    EXPECT_NE(out.find("config_count_lock"), std::string::npos) << out;
    EXPECT_NE(out.find("LOCK"), std::string::npos) << out;
}

// A process's own configuration class (as a daemon's allocateConfig makes).
TEST(ZvConfig, ProcessConfigurationObject) {
    struct ZvConfigOwn : ZvConfig {
        int extra = 0;
    };
    auto own = Ref<ZvConfigOwn>::make("test");
    // make() takes the first reference itself, so the count is 1 and the handle releases it. This
    // differs from a pointer returned by build(), which has to be adopted.
    EXPECT_EQ(own->display_ref(), 1) << "a new object's count starts at 0";
    EXPECT_EQ(own->extra, 0);
    // The cluster values must point back at the derived object, even when it was made directly and
    // not through build().
    EXPECT_EQ(own->cluster().config(), own.get());
    EXPECT_TRUE(own->stanzas(STANZA_MACHINE).empty());
    own.reset();

    // The source flags follow the configuration in force.
    ConfigDir d;
    // This text and the next differ in the ZORV_DB line alone, so the 0x1 flag follows from its
    // being given and must vanish after the reread.
    std::string cfg = d.write("Zorv_config", "ZORV_DB = zorvdb\nADMIN_FILE =\n");
    ASSERT_TRUE(ZvConfig::load(string(cfg)));
    EXPECT_EQ(ZvConfig::source_flags(), 0x1);
    d.write("Zorv_config", "ADMIN_FILE =\n");
    ASSERT_TRUE(ZvConfig::reread());
    EXPECT_EQ(ZvConfig::source_flags(), 0);
}
