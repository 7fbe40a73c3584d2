// The platform machine model: stream forms, report copies, setters, adapters.
#include <gtest/gtest.h>

#include "util/Hashtable.h"
#include "util/StreamTestUtil.h"
#include "zvapi/model/machine/ZvMCluster.h"
#include "zvapi/model/machine/ZvMachine.h"
#include "zvapi/model/machine/ZvRunpolicy.h"

namespace {

// Encodes an element as one record's payload.
std::string encode_element(Element* e) {
    return zvtest::encode_record([e](NetRecordStream& w) { return w.route(e); });
}

// A machine with one of each adapter kind, two resources and a run policy.
ZvMachine* sample_machine(const char* name) {
    // The caller owns the one reference taken here and ends it with rel_ref("test").
    ZvMachine* m = new ZvMachine();
    m->get_ref("test");
    m->set_cpus(8);
    m->set_load_average(1.25);
    m->set_real_memory(4096);
    m->set_disk(123456789012LL);
    m->set_startd_state("Idle");
    m->set_feature_list({"gpu", "fast"});
    m->set_pool_list({1, 4});
    auto* eth = new ZvAdapter("eth0", "ethernet");
    m->add_adapter(eth);
    auto* sw = new ZvSwitchAdapter("sn0", "switch");
    sw->windows.set_count(16);
    sw->set_window_connectivity(0.5);
    m->add_adapter(sw);
    auto* agg = new ZvAdapterManager("ib");
    auto* m0 = new ZvSwitchAdapter("ib0");
    m0->windows.set_count(4);
    // ib0 belongs to the manager and not to the machine's own list, so the machine counts 3
    // adapters (eth0, sn0, ib) and not 4.
    agg->add_managed(m0);
    m->add_adapter(agg);
    m->resources().add(new ZvResource("ConsumableCpus", 8));
    m->resources().add(new ZvResource("ConsumableMemory", 2048));
    auto* p = new ZvRunpolicy();
    p->set_max_starters(4);
    p->set_start("LoadAvg < 5");
    p->add_runclass(new ZvRunclass("small", 2));
    m->setCurrentRunpolicy(p);
    // The machine's name is set through a decode: the index names machines.
    StringElement n{string(name)};
    m->do_insert(ZV_MachineName, &n);
    return m;
}

// The run policy's mode as set with the policy, read without the machine's
// lock: it follows every policy the machine is given.
TEST(ZvMachineRunpolicy, AttachedModeExclusiveFollowsThePolicyInForce) {
    ZvMachine* m = new ZvMachine();
    m->get_ref("test");
    EXPECT_FALSE(m->attachedModeExclusive());
    struct Case {
        const char* mode;  // null: no policy
        bool exclusive;
    };
    // The order of the cases matters, as one machine goes through them all: the null case comes
    // straight after an exclusive policy, so a mark left over from the old policy would show.
    // "exclusive_" shows that the whole word is compared, not its beginning.
    for (const Case& c : {Case{"exclusive", true}, Case{"general", false}, Case{"exclusive", true}, Case{nullptr, false},
                          Case{"exclusive", true}, Case{"exclusive_", false}}) {
        ZvRunpolicy* p = nullptr;
        if (c.mode) {
            p = new ZvRunpolicy();
            p->set_machine_mode(string(c.mode));
        }
        // The mode is set before the policy is attached, and the test keeps no reference of its
        // own to the policy.
        m->setCurrentRunpolicy(p);
        EXPECT_EQ(m->attachedModeExclusive(), c.exclusive) << (c.mode ? c.mode : "no policy");
    }
    m->rel_ref("test");
}

// The exclusive mark follows the mode however it is set: by the setter, and
// by a decoded policy's mode field.
TEST(ZvRunpolicyMode, ExclusiveMarkFollowsTheModeSetOrDecoded) {
    struct Case {
        const char* mode;
        bool exclusive;
    };
    for (const Case& c : {Case{"exclusive", true}, Case{"general", false}, Case{"exclusive_", false},
                          Case{"Exclusive", false}, Case{"exclusive", true}}) {
        ZvRunpolicy* p = new ZvRunpolicy();
        p->get_ref("test");
        p->set_machine_mode(string(c.mode));
        EXPECT_EQ(p->exclusive_mode(), c.exclusive) << c.mode;
        ZvRunpolicy* d = new ZvRunpolicy();
        d->get_ref("test");
        // The target starts with the opposite mark, so a decode that stored the mode text but left
        // the mark alone would fail. For "general" the target begins as exclusive and has to end
        // as not exclusive.
        d->set_machine_mode(string(c.exclusive ? "general" : "exclusive"));
        Element* e = d;
        auto r = zvtest::decoder(encode_element(p));
        ASSERT_TRUE(Element::route_decode(*r, e)) << c.mode;
        // route_decode takes the pointer by reference; this makes sure that the record filled the
        // given object and did not put another in its place, as the checks below read d.
        ASSERT_EQ(e, static_cast<Element*>(d)) << c.mode;
        EXPECT_EQ(d->machine_mode(), c.mode);
        EXPECT_EQ(d->exclusive_mode(), c.exclusive) << "decoded " << c.mode;
        d->rel_ref("test");
        p->rel_ref("test");
    }
}

TEST(ZvMachineStream, RoundTripsEveryKindOfAttribute) {
    ZvMachine* m = sample_machine("n1");
    std::string payload = encode_element(m);
    auto r = zvtest::decoder(payload);
    // The target is made without a name and with nothing set, so the values checked below come
    // from the record.
    ZvMachine* d = new ZvMachine();
    d->get_ref("test");
    Element* e = d;
    ASSERT_TRUE(Element::route_decode(*r, e));
    EXPECT_EQ(d->name(), "n1");
    EXPECT_EQ(d->get_cpus(), 8);
    EXPECT_DOUBLE_EQ(d->get_load_average(), 1.25);
    EXPECT_EQ(d->get_disk(), 123456789012LL);
    EXPECT_EQ(d->startd_state(), "Idle");
    EXPECT_EQ(d->get_feature_list(), (std::vector<string>{"gpu", "fast"}));
    EXPECT_EQ(d->get_pool_list(), (std::vector<int>{1, 4}));
    ASSERT_EQ(d->adapter_count(), 3);
    EXPECT_FALSE(d->adapters()[0]->isType(ZvAdapter::KIND_SWITCH));
    // The kind has to survive the stream, not only the count: the static_cast below is valid only
    // for a switch adapter, so a wrong kind must stop the test here. The manager below is guarded
    // the same way.
    ASSERT_TRUE(d->adapters()[1]->isType(ZvAdapter::KIND_SWITCH));
    auto* sw = static_cast<ZvSwitchAdapter*>(d->adapters()[1]);
    EXPECT_EQ(sw->windowCount(), 16);
    EXPECT_DOUBLE_EQ(sw->windowConnectivity(), 0.5);
    ASSERT_TRUE(d->adapters()[2]->isType(95));
    auto* agg = static_cast<ZvAdapterManager*>(d->adapters()[2]);
    // The managed adapter travels inside its manager, with its own window count of 4.
    ASSERT_EQ(agg->managed().size(), 1u);
    EXPECT_EQ(agg->managed()[0]->windowCount(), 4);
    ASSERT_NE(d->resources().find("ConsumableMemory"), nullptr);
    EXPECT_EQ(d->resources().find("ConsumableMemory")->initial_value(), 2048);
    ASSERT_NE(d->runpolicy, nullptr);
    EXPECT_EQ(d->runpolicy->max_starters(), 4);
    ASSERT_NE(d->runpolicy->start_expr(), nullptr);
    ASSERT_EQ(d->runpolicy->runclasses().size(), 1u);
    EXPECT_EQ(d->runpolicy->runclasses()[0]->max_starters(), 2);
    d->rel_ref("test");
    m->rel_ref("test");
}

TEST(ZvMachineStream, TruncatedRecordsFailWithoutCrash) {
    ZvMachine* m = sample_machine("n1");
    std::string payload = encode_element(m);
    // The cuts fall near the start, at a third, at half and four bytes before the end, so the
    // record breaks off at different depths, the last with nearly everything already decoded.
    for (size_t cut : {size_t(8), payload.size() / 3, payload.size() / 2, payload.size() - 4}) {
        auto r = zvtest::decoder(payload.substr(0, cut));
        ZvMachine* d = new ZvMachine();
        d->get_ref("test");
        Element* e = d;
        EXPECT_FALSE(Element::route_decode(*r, e)) << cut;
        // A failed decode may leave the machine partly filled; the one release must still be
        // enough to give it up.
        d->rel_ref("test");
    }
    m->rel_ref("test");
}

TEST(ZvMachineStream, RecordOfAnotherMachineIsRefused) {
    ZvMachine* m = sample_machine("n1");
    ZvMachine* other = sample_machine("n2");
    auto r = zvtest::decoder(encode_element(other));
    // Here the target already has the name n1, unlike the unnamed target of the round trip, and
    // the record says n2. The decode has to fail and leave the name as it was.
    Element* e = m;
    EXPECT_FALSE(Element::route_decode(*r, e));
    EXPECT_EQ(m->name(), "n1");
    other->rel_ref("test");
    m->rel_ref("test");
}

TEST(ZvMachineReport, CopyMarksOnlyWhatChangedAndKeepsWhatWasNotSent) {
    ZvMachine* m = sample_machine("n1");
    // Building the sample marks changes through its setters; without this the count below would
    // include them.
    m->clear_changes();
    ZvMachine* rep = new ZvMachine();
    rep->get_ref("test");
    // The report carries three fields: 8 cpus as in the sample, a load of 3.5 against 1.25, and an
    // idle time that the sample never set.
    IntegerElement cpus(8), idle(30);
    Element* load = Element::allocate_double(3.5);
    rep->do_insert(ZV_MachineCpus, &cpus);        // same value
    rep->do_insert(ZV_MachineLoadAverage, load);  // changed
    rep->do_insert(ZV_MachineKeyboardIdle, &idle);
    // The allocated element is given back before the copy, so the report must hold the value
    // itself by now. The two integer elements live on the stack and need no such call.
    load->deallocate();
    m->copy_reported_from(*rep);
    EXPECT_FALSE(m->is_changed(ZV_MachineCpus));
    EXPECT_TRUE(m->is_changed(ZV_MachineLoadAverage));
    EXPECT_TRUE(m->is_changed(ZV_MachineKeyboardIdle));
    // Three fields were sent and one was equal, which leaves two marks. Fields that were not sent
    // add none.
    EXPECT_EQ(m->changed_count(), 2);
    EXPECT_DOUBLE_EQ(m->get_load_average(), 3.5);
    EXPECT_EQ(m->get_real_memory(), 4096);  // not in the report
    // A report without adapters does not empty the adapter list.
    EXPECT_EQ(m->adapter_count(), 3);
    rep->rel_ref("test");
    m->rel_ref("test");
}

TEST(ZvMachineSetters, SameValueMarksNothingAndDelayIsBounded) {
    ZvMachine* m = new ZvMachine();
    m->get_ref("test");
    // A new machine already has disk 0 and state "Down", so setting them again is no change.
    m->set_disk(0);
    m->set_startd_state("Down");
    EXPECT_EQ(m->changed_count(), 0);
    // A negative delay is stored as 0.0. That is the value already there, so the bounded call
    // leaves no mark either.
    m->set_hierarchical_level_delay(-3.0);
    EXPECT_EQ(m->get_hierarchical_level_delay(), 0.0);
    EXPECT_FALSE(m->is_changed(ZV_MachineHierarchicalLevelDelay));
    // Each case pairs one setter with the code it must mark. The lambdas capture nothing, which is
    // what lets them convert to the plain function pointer. Each value differs from what the
    // machine holds at that point; an equal one would mark nothing and fail the case.
    struct Case {
        void (*set)(ZvMachine*);
        int code;
    } cases[] = {
        {[](ZvMachine* x) { x->set_disk(5); }, 25014},
        {[](ZvMachine* x) { x->set_custom_metric(1); }, 25012},
        {[](ZvMachine* x) { x->set_architecture("x86_64"); }, 25006},
        {[](ZvMachine* x) { x->set_startd_state("Idle"); }, 25091},
        {[](ZvMachine* x) { x->set_startd_running(1); }, 25086},
        {[](ZvMachine* x) { x->set_startd_enteredstate(9); }, 25090},
        {[](ZvMachine* x) { x->set_startd_microsec_time(9); }, 25149},
        {[](ZvMachine* x) { x->set_startd_configtime(9); }, 25083},
        {[](ZvMachine* x) { x->set_pages_scanned(9); }, 25119},
        {[](ZvMachine* x) { x->set_pages_paged_out(9); }, 25117},
        {[](ZvMachine* x) { x->set_pages_paged_in(9); }, 25116},
        {[](ZvMachine* x) { x->set_pages_freed(9); }, 25118},
        {[](ZvMachine* x) { x->set_opsys("Linux"); }, 25054},
        {[](ZvMachine* x) { x->set_master_node_exclusive(1); }, 25041},
        {[](ZvMachine* x) { x->set_load_average(0.5); }, 25031},
        {[](ZvMachine* x) { x->set_large_page_free(9); }, 25136},
        {[](ZvMachine* x) { x->set_free_real_memory(9); }, 25120},
        {[](ZvMachine* x) { x->set_tmp(9); }, 25037},
        {[](ZvMachine* x) { x->set_hierarchical_level_delay(2.0); }, 25132},
        {[](ZvMachine* x) { x->set_keyboard_idle(9); }, 25029},
    };
    for (const Case& c : cases) {
        // One machine serves all the cases, so the marks are cleared before each. The count of 1
        // then proves that the setter marked its own code and no other.
        m->clear_changes();
        c.set(m);
        EXPECT_TRUE(m->is_changed(c.code)) << c.code;
        EXPECT_EQ(m->changed_count(), 1) << c.code;
    }
    m->rel_ref("test");
}

TEST(ZvMachineSteps, RemoveStepDropsEveryEntryOfThatStepOnly) {
    ZvMachine* m = new ZvMachine();
    m->get_ref("test");
    // The list holds the wanted step twice, and "h.1.01", which begins with "h.1.0" but is another
    // step. Only whole names may match.
    m->append_step_list({"h.1.0", "h.2.0", "h.1.0", "h.10.0", "h.1.01"});
    // The answer is the number of entries dropped; those left keep their order.
    EXPECT_EQ(m->remove_step("h.1.0"), 2u);
    EXPECT_EQ(m->step_list(), (std::vector<string>{"h.2.0", "h.10.0", "h.1.01"}));
    EXPECT_EQ(m->remove_step("h.3.0"), 0u);
    EXPECT_EQ(m->step_list().size(), 3u);
    m->rel_ref("test");
}

TEST(ZvResourceUse, EachStepKeepsOneRecordAndLosesOnlyItsOwn) {
    ZvResource r(string("ConsumableMemory"), 4096);
    for (const char* step : {"a.1.0", "b.1.0", "c.1.0"}) r.consume(100, string(step));
    r.consume(50, string("a.1.0"));  // added to a's record
    // This removes the record made between the two others; both neighbours must keep their
    // amounts, a's being 100 + 50 = 150.
    r.deleteUsage(string("b.1.0"));
    r.deleteUsage(string("d.1.0"));  // none: nothing changes
    EXPECT_EQ(r.usage_of(string("a.1.0")), 150);
    EXPECT_EQ(r.usage_of(string("b.1.0")), 0);
    EXPECT_EQ(r.usage_of(string("c.1.0")), 100);
    // The remaining records go in the reverse of the order they were made in, down to an empty
    // resource, which then has to accept a new record.
    r.deleteUsage(string("c.1.0"));
    r.deleteUsage(string("a.1.0"));
    EXPECT_EQ(r.usage_of(string("a.1.0")), 0);
    EXPECT_EQ(r.usage_of(string("c.1.0")), 0);
    r.consume(10, string("a.1.0"));
    EXPECT_EQ(r.usage_of(string("a.1.0")), 10) << "a new record after the old one went";
}

// The process's count of step records follows every record made and
// forgotten, including those of a resource that goes away: while it is 0 a
// step's records are not looked for.
TEST(ZvResourceUse, TheCountOfRecordsFollowsEveryRecord) {
    // The count belongs to the whole process, so the test measures from its present value and not
    // from 0.
    const int64_t base = ZvResource::usage_records();
    {
        ZvResource r(string("ConsumableMemory"), 4096), s(string("licence"), 4);
        r.consume(1, string("a.1.0"));
        r.consume(1, string("a.1.0"));  // the same record
        r.consume(1, string("b.1.0"));
        s.consume(1, string("a.1.0"));
        // Four calls make three records: a and b on r, and a on s. A record belongs to a step and
        // a resource together, so the same step counts once on each.
        EXPECT_EQ(ZvResource::usage_records(), base + 3);
        r.deleteUsage(string("a.1.0"));
        // The second removal finds nothing and must not count down again: 3 - 1 stays 2. The two
        // records left, b on r and a on s, go when the block ends.
        r.deleteUsage(string("a.1.0"));  // already gone
        EXPECT_EQ(ZvResource::usage_records(), base + 2);
    }
    EXPECT_EQ(ZvResource::usage_records(), base) << "a destroyed resource's records are no longer counted";
}

TEST(ZvAdapterHash, HashesTheNameAndKeepsTwoAdaptersOfOneName) {
    ZvAdapter* a = new ZvAdapter("abc");
    ZvAdapter* b = new ZvAdapter("abc");
    a->get_ref("test");
    b->get_ref("test");
    hashfunction<ZvAdapter*> h;
    // The value is fixed for the name: 3014 is ((97 * 5) + 98) * 5 + 99, with 97, 98 and 99 the
    // character codes of "abc".
    EXPECT_EQ(h(a), 3014u);
    EXPECT_EQ(h(a), h(b));
    // Both keys hash alike and so share a bucket. The table must tell them apart by pointer, or
    // the second insert would collide with the first and the size would be 1.
    Hashtable<ZvAdapter*, int> t(19, 0.75);
    t.insert(a, 1);
    t.insert(b, 2);
    EXPECT_EQ(t.size(), 2u);
    ASSERT_NE(t.find(a), nullptr);
    EXPECT_EQ(*t.find(a), 1);
    EXPECT_EQ(*t.find(b), 2);
    a->rel_ref("test");
    b->rel_ref("test");
}

// The addresses the machine check's prefetches are given: a switch
// adapter's window list from its adapter address, and the run policy's mode
// flag and START side by side (one or two lines).
TEST(CheckPrefetch, AddressesLieOnWhatTheCheckReads) {
    ZvSwitchAdapter* sw = new ZvSwitchAdapter("sn0");
    sw->get_ref("test");
    const ZvAdapter* plain = sw;
    // The call gets the base pointer but must answer the address of a member of the derived class,
    // so it holds only for an adapter that is a switch adapter.
    EXPECT_EQ(ZvSwitchAdapter::window_count_at(plain), static_cast<const void*>(&sw->windows));
    sw->rel_ref("test");
    ZvRunpolicy p;
    // Both addresses are taken as char pointers so that their difference below is in bytes.
    const char* first = static_cast<const char*>(p.check_first());
    const char* last = static_cast<const char*>(p.check_last());
    EXPECT_LT(first, last);
    EXPECT_LE(last - first, 16) << "mode flag and START apart";
}

TEST(ZvAdapterManager, TraverseAndScrubOfNotCurrentMembers) {
    ZvMachine* m = sample_machine("n1");
    auto* agg = static_cast<ZvAdapterManager*>(m->adapters()[2]);
    // Marks each switch adapter it is called with as not current, which prepares it for the scrub
    // below.
    struct Mark : AdapterFunctor {
        int n = 0;
        int operator()(ZvSwitchAdapter* a) override {
            a->make_not_current();
            ++n;
            return 1;
        }
    } mark;
    EXPECT_EQ(agg->traverse(mark), 1);
    EXPECT_EQ(agg->managedAdaptersChanged(), 1);
    m->adapters()[0]->make_not_current();
    // The scrub reaches into managers as well. The machine's own count falls only from 3 to 2,
    // because ib0 was never in it; the manager itself is current and stays, though empty, so agg
    // is still valid here.
    EXPECT_EQ(m->scrubAdapterList(), 2);  // eth0 and the managed ib0
    EXPECT_EQ(m->adapter_count(), 2);
    EXPECT_TRUE(agg->managed().empty());
    m->rel_ref("test");
}

TEST(MachineExpr, MachineAnswersItsVariables) {
    ZvMachine* m = sample_machine("n1");
    MachineExprContext ctx(*m);
    // Each part is true for the sample: 8 cpus, a load of 1.25, "gpu" as one of two features, and
    // 8 ConsumableCpus, which come from the resource list and not from the cpu count. The parts
    // are joined by &&, so one wrong answer makes the whole false.
    ExprStatement* st = scan("X = (Cpus == 8) && (LoadAvg > 1) && (Feature == \"gpu\") && (ConsumableCpus == 8)");
    ASSERT_NE(st, nullptr);
    // Starts at 0, so the 1 expected below can only come from the evaluation.
    int r = 0;
    EXPECT_EQ(evaluate_bool(st, r, {&ctx}), EXPR_OK);
    EXPECT_EQ(r, 1);
    // The statement that scan answered is the test's to free.
    free_expr(st);
    m->rel_ref("test");
}

// A variable's name matches in any case and only whole: a name that only
// begins like one, or goes on past one, is looked up as a consumable.
TEST(MachineExpr, VariableNamesMatchInAnyCaseAndOnlyWhole) {
    ZvMachine* m = sample_machine("n1");
    MachineExprContext ctx(*m);
    // "LoadAv" stops short of a name, "LoadAvgs" runs past one, and "Nachine" differs from
    // "Machine" in its first letter only. "ConsumableCpus" is found because the sample has a
    // resource of that name; an empty name finds nothing.
    const struct {
        const char* name;
        bool found;
    } cases[] = {{"LoadAvg", true},  {"loadavg", true},         {"LOADAVG", true},  {"LoadAv", false},
                 {"LoadAvgs", false}, {"cpus", true},           {"Cpu", false},     {"Machine", true},
                 {"MachineMod", false}, {"Nachine", false}, {"ConsumableCpus", true}, {"", false}};
    for (const auto& c : cases) {
        ExprValue v;
        EXPECT_EQ(ctx.fetch(string(c.name), v), c.found) << c.name;
    }
    m->rel_ref("test");
}

TEST(ZvMCluster, RoutesItsFields) {
    ZvMCluster* c = new ZvMCluster("east");
    c->get_ref("test");
    c->set_central_manager("cm1");
    c->set_scale_across_main(true);
    auto r = zvtest::decoder(encode_element(c));
    // Made without a name, so "east" below can only come from the record.
    ZvMCluster* d = new ZvMCluster();
    d->get_ref("test");
    Element* e = d;
    ASSERT_TRUE(Element::route_decode(*r, e));
    EXPECT_EQ(d->name(), "east");
    EXPECT_EQ(d->central_manager(), "cm1");
    EXPECT_TRUE(d->isScaleAcrossMain());
    d->rel_ref("test");
    c->rel_ref("test");
}

}  // namespace
