// Machines with a schedd and a step that runs on several of them, for the
// handlers that take machines down or speak for a step.
#pragma once

#include "../daemon/DaemonTestSupport.h"
#include "../machines/MachineTestSupport.h"
#include "HandlerTestSupport.h"
#include "OrderCatcher.h"

#include "cm/machines/cmMachine.h"
#include "cm/records/cmStep.h"
#include "zvapi/core/Thread.h"
#include "zvapi/model/job/NodeMachineList.h"
#include "zvapi/model/policy/ModifyParms.h"
#include "zvapi/net/Element.h"

namespace cmtest {

// Builds a small in-process cluster whose outgoing orders end up as text lines that a test can
// compare. Machines are made first, then steps that refer to them; a handler is run, and the
// orders are read once the queues have drained. Every machine and step made here is remembered
// with one reference, and teardown undoes the links in the opposite direction: queues idle, steps
// unfiled, machines removed. The order reader is handed to the catcher, so a new order number with
// a body of its own needs a branch there.
class MachinesAndSteps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = 30\n", "default: type = machine\n"));
        Machine::setAllocator(&cmMachine::alloccmMachine);
        ASSERT_TRUE(catcher_.ok());
    }
    void TearDown() override {
        // Nothing is taken apart until deliveries have had their chance to finish, since the
        // queues still belong to the machines below.
        for (auto& q : queues_) q->wait_idle(10000);
        for (cmStep* s : steps_) {
            // The step is dequeued from every machine, including those it never ran on, so no
            // record is needed of which step went where.
            for (cmMachine* m : machines_) m->steps_on_machine.dequeue(const_cast<char*>(s->id().c_str()));
            c_.paths.global_steppath.dequeue(const_cast<char*>(s->id().c_str()));
            s->scheddMachine.reset("test");
            s->rel_ref("test");
        }
        for (cmMachine* m : machines_) {
            // Both queues are detached before the machine is removed and its reference dropped.
            m->setScheddQueue(nullptr);
            m->setStartdQueue(nullptr);
            string n = m->name();
            Machine::remove_machine(n.c_str());
            m->rel_ref("test");
        }
    }
    // A configured machine with the flags; its schedd and startd queues go
    // to the catcher.
    cmMachine* machine(const char* name, uint32_t flags) {
        // The second argument 1 makes the machine when the name is new; the reference that comes
        // with it is released in TearDown().
        auto* m = static_cast<cmMachine*>(Machine::find_machine(name, 1));
        ConfigRef cfg = ZvConfig::current();
        {
            MachineLock l(m, "test");
            m->configure(*cfg, cfg->stanza_or_default(name, STANZA_MACHINE));
            m->cmInit(m->name());
            // Assigned after configure() and cmInit(), so the test's flags are the ones that
            // stand.
            m->flags = flags;
        }
        // Two separate queues under the same machine name: role 0 serves the schedd, role 1 the
        // startd.
        for (int role : {0, 1}) {
            Ref<MachineQueue> q = catcher_.queue(name);
            q->setRetryDelay(10);
            queues_.push_back(q);
            if (role == 0) m->setScheddQueue(q.get());
            else m->setStartdQueue(q.get());
        }
        machines_.push_back(m);
        return m;
    }
    // A step of the schedd on the machines (one node), filed by its id.
    cmStep* step(const char* id, cmMachine* schedd, std::initializer_list<cmMachine*> on) {
        cmStep* s = new cmStep;
        // This reference is the fixture's own, matched by the rel_ref() in TearDown().
        s->get_ref("test");
        s->setId(id);
        s->scheddMachine.set(schedd, "test");
        Node* n = new Node();
        s->nodes.insert_last(n);
        auto* l = node_machines<ZvMachine>(n, true);
        for (cmMachine* m : on) {
            auto* u = new NodeMachineUsage();
            u->count = 1;
            l->insert_last(m, u);
            // Node and machine must know each other: the node lists the machine, and the machine
            // files the step under its id.
            m->steps_on_machine.enqueue(s, const_cast<char*>(s->id().c_str()));
        }
        c_.paths.global_steppath.enqueue(s, const_cast<char*>(s->id().c_str()));
        steps_.push_back(s);
        return s;
    }
    template <class T>
    int run(handlertest::RequestStream& rs, int number, cmMachine* from) {
        return handlertest::run_handler<T>(rs, number, from, 0, c_.requests().row(number));
    }
    std::vector<std::string> orders() {
        // A queue that does not drain fails the test with its name and pending count, but the
        // orders already caught are still returned.
        for (auto& q : queues_) EXPECT_TRUE(q->wait_idle(3000)) << q->name().c_str() << " " << q->pending();
        return catcher_.orders();
    }

    // Order 2: "2 <step> <names...>" (a text element, then a text-array
    // element); order 90: "90 <step> <kind>".
    static std::string read_order(int number, ZvStream& s) {
        s.decode();
        string id;
        std::string out = std::to_string(number);
        if (number == 2) {
            Element* e = nullptr;
            bool ok = Element::route_decode(s, e) && e->type() == ELEM_STRING && e->get_string(id);
            Element::free_decoded(e);
            // A question mark stands for a body that could not be read, as in "2 ?", so a bad
            // order shows up in the comparison.
            if (!ok) return out + " ?";
            out += " " + id.str();
            e = nullptr;
            std::vector<string> names;
            ok = Element::route_decode(s, e) && e->form() == ELEM_FORM_ARRAY && e->to_vector(names);
            Element::free_decoded(e);
            if (!ok) return out + " ?";
            for (const string& n : names) out += " " + n.str();
            return out;
        }
        // The modification (35): "35 <step> words=<w0>[,<w1>] value=<v0>";
        // the consumable amount (260): "260 <step> <type> <amount>".
        if (number == 35) {
            Element* e = nullptr;
            bool ok = Element::route_decode(s, e);
            // An element of another kind gives null here and is freed like a failed decode.
            auto* p = ok ? dynamic_cast<ZvModifyParms*>(e) : nullptr;
            if (!p) {
                Element::free_decoded(e);
                return out + " ?";
            }
            out += " " + (p->steplist.size() ? p->steplist[0].str() : std::string("-")) + " words=";
            for (size_t i = 0; i < p->type_words.size(); ++i)
                out += (i ? "," : "") + string::format("0x%x", p->type_words[i]).str();
            // Only value 0 is printed, first tried as an integer and then as text; a second value
            // does not show.
            int64_t v = 0;
            string t;
            if (p->to_int64(0, v)) out += " value=" + std::to_string(v);
            else if (p->to_string(0, t)) out += " value=" + t.str();
            Element::free_decoded(e);
            return out;
        }
        if (number == 260) {
            int type = 0;
            int64_t amount = 0;
            if (!s.route(id) || !s.route(type) || !s.route(amount)) return out + " ?";
            return out + " " + id.str() + " " + std::to_string(type) + " " + std::to_string(amount);
        }
        // The resynchronisation orders: no body, but 116's clusters.
        if (number == 25 || number == 118 || number == 131 || number == 182) return out;
        if (number == 116) {
            int any = -1;
            if (!s.route(any)) return out + " ?";
            out += " " + std::to_string(any);
            Vector<string> names(0, 5);
            if (any == 1 && !names.route(s)) return out + " ?";
            for (int i = 0; i < names.size(); ++i) out += " " + names[i].str();
            return out;
        }
        // The remaining orders start with the step id as a plain string, not as an element.
        if (!s.route(id)) return out + " ?";
        out += " " + id.str();
        if (number == 90) {
            int kind = 0;
            if (!s.route(kind)) return out + " ?";
            out += " " + std::to_string(kind);
        }
        return out;
    }

    // Members are destroyed in reverse order, so the queue references go before the catcher, and
    // this object goes last.
    cm c_;
    mtest::HooksScope hooks_;
    OrderCatcher catcher_{&read_order};
    std::vector<Ref<MachineQueue>> queues_;
    std::vector<cmMachine*> machines_;
    std::vector<cmStep*> steps_;
};

}  // namespace cmtest
