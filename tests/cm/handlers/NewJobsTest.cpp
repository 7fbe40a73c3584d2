// The new-job report (request 7) end to end over a socket: the daemon's
// handler reads the jobs, queues them for the dispatch thread and answers.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "../daemon/DaemonTestSupport.h"
#include "cm/machines/ScheddOrderLog.h"
#include "cm/handlers/NewJobs.h"
#include "cm/handlers/StepOrders.h"
#include "cm/records/UpdateQueues.h"
#include "util/StreamTestUtil.h"
#include "cm/machines/ReservationService.h"
#include "cm/records/ServiceSlot.h"
#include "cm/machines/cmMachine.h"
#include "cm/records/cmJob.h"
#include "zvapi/model/job/Credential.h"
#include "zvapi/model/job/SampleJobs.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/NetRecordStream.h"

using namespace cmtest;

namespace {

Job* new_job(const char* schedd, int number, int steps) {
    SampleJobs sj;
    sj.schedd = schedd;
    sj.first = number;
    sj.steps = steps;
    return sj.make(0);
}

// A schedd on the other end of a socket pair: sends its jobs (and the end
// element unless `cut`), then reads the answer.
class Schedd {
public:
    Schedd(std::vector<Job*> jobs, bool cut, int request = 7, int answers = 1) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        cm_side.reset(new NetRecordStream(new FileDesc(sv[0]), NetRecordStream::TRANSPORT_UNIX));
        cm_side->set_timeout(20);
        cm_side->setRouteFlag(request);
        peer_ = std::thread([this, fd = sv[1], jobs, cut, answers] {
            NetRecordStream w(new FileDesc(fd), NetRecordStream::TRANSPORT_UNIX);
            w.set_timeout(20);
            w.encode();
            for (Job* j : jobs) {
                Element* e = j;
                w.route(e);
                delete j;
            }
            if (!cut) {
                IntegerElement end(1);
                end.route(w);
            }
            w.endofrecord(TRUE);
            w.decode();
            if (!w.skiprecord()) return;
            for (int i = 0; i < answers; ++i) {
                int a = -99;
                if (!w.route(a)) return;
                got.push_back(a);
            }
            ack = got.back();
        });
        cm_side->decode();
        cm_side->skiprecord();
    }
    // The daemon's end closes first, so a schedd waiting for an answer
    // that does not come sees the end of the connection.
    void finish() {
        cm_side.reset();
        peer_.join();
    }
    std::unique_ptr<NetRecordStream> cm_side;
    int ack = -1;  // -1: no answer
    std::vector<int> got;

private:
    std::thread peer_;
};

class ReceiveStepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(load_config("NEGOTIATOR_INTERVAL = 60\nSCHEDULER_TYPE = BACKFILL\nADMIN_FILE =\n",
                                "schedd1: type = machine\nalice: type = user\nsmall: type = class\n"));
        c_.reset(new cm);
        Machine::setAllocator(&cmMachine::alloccmMachine);
        Machine* m = Machine::find_machine("schedd1", 1);
        schedd_ = dynamic_cast<cmMachine*>(m);
        ASSERT_NE(schedd_, nullptr);
        schedd_->cmInit("schedd1");
        m->rel_ref("test");  // the index keeps it
    }
    void TearDown() override {
        for (int i = 0; i < c_->dispatch.new_jobs_list.size(); ++i) c_->dispatch.new_jobs_list[i]->rel_ref("test");
        c_->dispatch.new_jobs_list.clear();
        c_.reset();
    }
    void mark_up() {
        MachineLock l(schedd_, "test");
        schedd_->set_connected(1);
        schedd_->set_schedd_state(SCHEDD_AVAIL);
        schedd_->flags |= cmMachine::schedd_up | cmMachine::contacted;
    }
    // The schedd's status report: its machine, its schedd available.
    static std::string avail_report() {
        auto rep = Ref<ZvMachine>::make("report");
        StringElement n{string("schedd1")};
        rep->do_insert(ZV_MachineName, &n);
        rep->set_schedd_state(SCHEDD_AVAIL);
        return zvtest::encode_record([&rep](NetRecordStream& w) {
            Element* e = rep.get();
            return w.route(e);
        });
    }
    // Runs the handler on the daemon's end of the connection.
    template <class T = JobNewCommand>
    int run(Schedd& s) {
        Ref<JobNewCommand> t(new T(*s.cm_side, schedd_));
        // The daemon's row of the request, which carries its context.
        t->arg = const_cast<RequestEntry*>(c_->requests().row(T::requests[0]));
        t->log_trans_start();
        t->do_command();
        int status = t->getStatus();
        t.reset();
        s.finish();
        return status;
    }
    std::unique_ptr<cm> c_;
    cmMachine* schedd_ = nullptr;
};
}  // namespace

TEST_F(ReceiveStepsTest, TheJobsAreQueuedForTheDispatchThreadAndAcknowledged) {
    mark_up();
    Schedd s({new_job("schedd1", 1, 2), new_job("schedd1", 2, 1)}, false);
    EXPECT_EQ(run(s), 1);
    EXPECT_EQ(s.ack, 1);
    ASSERT_EQ(c_->dispatch.new_jobs_list.size(), 2);
    EXPECT_EQ(c_->dispatch.new_jobs_list[0]->name(), "schedd1.1");
    EXPECT_EQ(c_->dispatch.new_jobs_list[0]->stepCount(), 2);
}

// A schedd whose machine was taken down comes back through its reset, not
// through its new jobs: those are dropped (and answered), the schedd stays
// down, and its next Avail report finds the held state differing and
// resets it, which asks for all its jobs again.
TEST_F(ReceiveStepsTest, ADownScheddsJobsAreDroppedAndItsAvailReportResetsIt) {
    mark_up();
    {
        UpdateQueuesLock uq("test");
        MachineLock l(schedd_, "test");
        schedd_->machine_down();
    }
    ASSERT_FALSE(schedd_->flags & cmMachine::schedd_up);
    {
        Schedd s({new_job("schedd1", 1, 1)}, false);
        coretest::LogCapture log(D_FULLDEBUG);
        EXPECT_EQ(run(s), 1);
        EXPECT_EQ(s.ack, 1);
        EXPECT_EQ(c_->dispatch.new_jobs_list.size(), 0);
        EXPECT_TRUE(log.contains("receive_steps:Deleting cm job schedd1.1 because schedd is down"));
    }
    EXPECT_FALSE(schedd_->flags & cmMachine::schedd_up);
    EXPECT_NE(schedd_->schedd_state(), SCHEDD_AVAIL);
    StepOrders orders;
    ScopedService<HandlerOrders> scope(&orders);
    coretest::LogCapture log(D_FULLDEBUG);
    auto in = zvtest::decoder(avail_report());
    EXPECT_TRUE(schedd_->scheddInfo(*in));
    EXPECT_TRUE(schedd_->flags & cmMachine::schedd_up);
    std::vector<int> queued = scheddtest::queued_orders(log);
    EXPECT_NE(std::find(queued.begin(), queued.end(), 25), queued.end()) << log.text();
}

TEST_F(ReceiveStepsTest, AReportCutShortIsNotAnswered) {
    Schedd s({new_job("schedd1", 1, 1)}, true);
    EXPECT_EQ(run(s), 0);
    EXPECT_EQ(s.ack, -1);
    EXPECT_EQ(c_->dispatch.new_jobs_list.size(), 0);
}

TEST_F(ReceiveStepsTest, AJobOfAnotherScheddFailsTheReport) {
    Schedd s({new_job("schedd1", 1, 1), new_job("elsewhere", 2, 1)}, false);
    coretest::LogCapture log(D_ALWAYS);
    EXPECT_EQ(run(s), 0);
    EXPECT_EQ(s.ack, -1);
    EXPECT_EQ(c_->dispatch.new_jobs_list.size(), 0);
    EXPECT_TRUE(log.contains("get_machine returned NULL for the job's schedd host, elsewhere."));
}

TEST_F(ReceiveStepsTest, AFencedScheddIsNotMarkedUpAndItsJobsAreDropped) {
    schedd_->schedd_fenced = 1;
    Schedd s({new_job("schedd1", 1, 1)}, false);
    coretest::LogCapture log(D_FULLDEBUG);
    EXPECT_EQ(run(s), 1);
    EXPECT_EQ(s.ack, 1);  // answered all the same
    EXPECT_EQ(c_->dispatch.new_jobs_list.size(), 0);
    EXPECT_TRUE(log.contains("receive_steps:Deleting cm job schedd1.1 because schedd is down"));
}

// The next occurrence of a recurring job: its steps run in the occurrence
// the reservations name, whose number goes back before the acknowledgement.
TEST_F(ReceiveStepsTest, ARecurringJobIsBoundToItsOccurrence) {
    struct Occurrences : ReservationService {
        bool occurrence_of(const string& r, string& occ, int& n) override {
            if (r != "res.1") return false;
            occ = "res.1.6";
            n = 6;
            return true;
        }
    } occurrences;
    ScopedService<ReservationService> reservations(&occurrences);
    Job* a = new_job("schedd1", 1, 2);
    UiList<Step>::cursor_t c = nullptr;
    for (Step* s = a->steps().list().next(c); s; s = a->steps().list().next(c)) s->reservationId = "res.1";
    Job* b = new_job("schedd1", 2, 1);
    b->firstStep()->reservationId = "gone";
    mark_up();
    {
        Schedd s({b, a}, false, 171, 2);
        EXPECT_EQ(run<RecurringJobArrivedCommand>(s), 1);
        EXPECT_EQ(s.got, (std::vector<int>{6, 1}));  // the last job's occurrence, then the acknowledgement
        ASSERT_EQ(c_->dispatch.new_jobs_list.size(), 2);
        EXPECT_EQ(c_->dispatch.new_jobs_list[0]->firstStep()->reservationId, "");  // not found: emptied
        EXPECT_EQ(c_->dispatch.new_jobs_list[1]->firstStep()->reservationId, "res.1.6");
    }
    // A report without jobs answers -1.
    Schedd none({}, false, 171, 2);
    EXPECT_EQ(run<RecurringJobArrivedCommand>(none), 1);
    EXPECT_EQ(none.got, (std::vector<int>{-1, 1}));
}
