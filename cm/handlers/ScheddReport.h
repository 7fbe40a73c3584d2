// The base of a schedd's report on one of its steps (the job-state reports,
// and their relayed forms). do_command, on the request's thread:
//   1. reads the step id and, when the report carries one, the dispatch
//      time, then the report's own fields (read_fields); a record that
//      cannot be read is not acknowledged and ends the report (114, 98 and
//      99 carry the step id alone, 8 a dispatch time that is not compared);
//   2. acknowledges (the int 1, then the end of the record);
//   3. finds the step (find_step); refuses a report from any machine but
//      the step's own schedd; compares the dispatch time (when the report
//      checks it); asks the report
//      whether the step takes it (take, under the step's write lock), and
//      what of the report the state change needs (the update's values);
//   4. records the announced state as the step's pending state and hands
//      the step, with the update, to the pending status updates under the
//      row's number (the request table's `update`).
// The state change itself is the class's static do_work(cmStep*, const
// StatusUpdate&), run later under "Update Queues"; bind_report puts it
// on the row.
//
//   class JobStartedCommand : public ScheddReport {
//   public:
//       JobStartedCommand(ZvStream& s, Machine* m) : ScheddReport(s, m, form) {}
//       static void do_work(cmStep* s, const StatusUpdate& u);
//   private:
//       static constexpr Form form = {"JobStarted", Form::CHECKED, STATE_RUNNING};
//       bool take(cmStep& s, StatusUpdate& u) override;   // Pending or Starting only
//   };
#pragma once

#include <cstdint>

#include "cm/daemon/CommandDriver.h"
#include "cm/daemon/StatusChanges.h"
#include "cm/handlers/ScheddRequest.h"
#include "zvapi/core/String.h"

class cmStep;

class ScheddReport : public InboundScheddTransAction {
public:
    // What a report reads and announces.
    struct Form {
        // The dispatch time a report carries: none, read and not used, or
        // read and compared with the step's.
        enum DispatchTime { NONE, READ, CHECKED };
        const char* name = nullptr;       // the report in its lines ("JobStarted")
        DispatchTime dispatch_time = NONE;
        int state = 0;                    // the state it announces
    };

    ScheddReport(ZvStream& s, Machine* m, const Form& form);
    // Every report asks for a dispatch cycle when it ends.
    ~ScheddReport() override;
    void do_command() final;

protected:
    // Reads the report's fields after the step id and the dispatch time;
    // false (its line logged) ends the report unacknowledged.
    virtual bool read_fields(ZvStream& s) {
        (void)s;
        return true;
    }
    // Under the step's write lock, after the checks of the base: whether
    // the step takes the report (false: its line logged, nothing queued),
    // and the values the state change gets with the update.
    virtual bool take(cmStep& s, StatusUpdate& u) {
        (void)s;
        (void)u;
        return true;
    }

    const string& step_id() const { return step_id_; }
    int64_t reported_dispatch_time() const { return dispatch_time_; }

private:
    // The steps of do_command; false ends the report.
    bool read(ZvStream& s);
    bool acknowledge(ZvStream& s);
    bool checked(cmStep& step, StatusUpdate& u);

    const Form& form_;
    string step_id_;
    int64_t dispatch_time_ = 0;
};

// A step's lock for a scope, traced under the caller's name.
class StepLock {
public:
    enum Mode { READ, WRITE };
    StepLock(cmStep& s, const char* who, Mode m = WRITE, int line = __builtin_LINE());
    ~StepLock();
    StepLock(const StepLock&) = delete;
    StepLock& operator=(const StepLock&) = delete;

private:
    cmStep& s_;
    const char* who_ = nullptr;
};

// A time as the report lines print it ("UNKNOWN" for 0).
string report_time_text(int64_t t);

// Binds report class T at the numbers it declares (T::requests) and puts
// T::do_work on the row of the update each of them queues; a number that
// queues none is a fault of the binding.
template <class T>
void bind_report(RequestBinder& b) {
    for (int number : T::requests) {
        const RequestEntry* e = b.row(number);
        if (e && e->update == CMD_NONE) {
            b.fault(string::format("%s is a report, bound at %s (%d), which queues no update.",
                                   handler_class_name<T>().c_str(), e->name, number));
            return;
        }
        if (e) status_change_row(e->update)->change = &T::do_work;
    }
    b.bind<T>();
}
