// The handlers' orders slot filled for a test of the folders below the
// handlers: every order asked for is made as a RecordedOrder that keeps
// which maker made it and what it was given, and sends only an end of
// record. The orders' own wire forms are tested with the handlers.
#pragma once

#include <string>
#include <vector>

#include "cm/machines/ScheddOrders.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/HandlerOrders.h"
#include "cm/records/ServiceSlot.h"
#include "cm/records/cmStep.h"

namespace ordertest {

class RecordedOrder : public MachineOrder {
public:
    // Holds the step only when `hold` (as the start order does; the
    // not-run notice copies what it sends).
    RecordedOrder(const char* maker, int number, const char* name, cmStep* s, bool hold = false)
        : MachineOrder(number, name), maker(maker), step(hold ? s : nullptr, "RecordedOrder") {
        if (s) {
            step_id = s->id().str();
            messages = s->messagesCopy().str();
            if (s->scheddMachine.get()) schedd = s->scheddMachine.get()->name().str();
        }
    }
    void do_command() override { finish(); }

    std::string maker;  // "start", "not_run", "remove_duplicate", "send_all_jobs", ...
    Ref<cmStep> step;  // of "start"
    std::string step_id, messages, schedd;  // the step's, when it was made
    std::string job_id;                     // of "remove_duplicate"
    std::vector<std::string> run_clusters;  // of "start"
    const StepStarter* starter = nullptr;   // of "start"
};

struct RecordingOrders : HandlerOrders {
    OutboundTransAction* make_start_order(int number, cmStep* s, StepStarter* starter,
                                          const std::vector<string>& clusters) override {
        auto* o = new RecordedOrder("start", number, "JobStartCommand", s, true);
        o->starter = starter;
        for (const string& c : clusters) o->run_clusters.push_back(c.str());
        return o;
    }
    OutboundTransAction* make_not_run_order(cmStep* s) override {
        return new RecordedOrder("not_run", 65, "JobNotRunCommand", s);
    }
    OutboundTransAction* make_remove_duplicate_order(const string& job_id, const string& schedd) override {
        auto* o = new RecordedOrder("remove_duplicate", 148, "RemoveDuplicateRemoteJobOutboundTransaction", nullptr);
        o->job_id = job_id.str();
        o->schedd = schedd.str();
        return o;
    }
    MachineOrder* make_send_all_jobs(int number) override {
        return new RecordedOrder("send_all_jobs", number, "SendAllJobsCommand", nullptr);
    }
    MachineOrder* make_enable_negotiator_queue(int number) override {
        return new RecordedOrder("enable_negotiator_queue", number, "EnableNegotiatorQueueOutboundTransaction",
                                 nullptr);
    }
    MachineOrder* make_send_all_reservations() override {
        return new RecordedOrder("send_all_reservations", SEND_ALL_RESERVATIONS,
                                 "SendAllReservationsOutboundTransaction", nullptr);
    }
};

// Fills the slot with a RecordingOrders for the holder's life.
struct RecordingOrdersScope {
    RecordingOrders orders;
    ScopedService<HandlerOrders> scope{&orders};
};

// The order as a RecordedOrder of that maker, or null.
inline RecordedOrder* recorded(OutboundTransAction* t, const char* maker) {
    auto* o = dynamic_cast<RecordedOrder*>(t);
    return o && o->maker == maker ? o : nullptr;
}

}  // namespace ordertest
