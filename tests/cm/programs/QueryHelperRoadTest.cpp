// End to end: Zorv_negotiator with QRYHELPER_ENABLED beside Zorv_qryhelper
// (as the master will start it), a stand-in schedd's jobs, and a hand-made
// client asking for jobs (request 31) on the negotiator's stream port: the
// query is handed to the helper, which answers from the copy it refreshed;
// with the helper stopped the negotiator answers itself, the same answer.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "zvapi/model/job/Job.h"
#include "zvapi/model/job/JobSpecs.h"
#include "zvapi/net/Element.h"
#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/model/policy/QueryParms.h"
#include "zvapi/net/FileDesc.h"
#include "zvapi/net/LoopbackCluster.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/Process.h"
#include "zvapi/net/Protocol.h"

namespace {

using coretest::slurp;

class QueryHelperRoad : public looptest::ClusterTest {
protected:
    QueryHelperRoad() : ClusterTest("zorv-cm-qryhelper-") { ignore_daemon_leaks_ = true; }
    void SetUp() override {
        ClusterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        c_.write_files("");
        register_job_model();  // the answer's jobs decode here
    }
    void TearDown() override {
        looptest::kill_running({&helper_});
        ClusterTest::TearDown();
    }
    std::string helper_log() const { return slurp(d_ + "/log/NegotiatorLog.qryhelper"); }
    static size_t count_in(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
        return n;
    }

    void start_helper() {
        setenv("ZORV_CONFIG", c_.config_path().c_str(), 1);
        setenv("QRYHELPER_INTERVAL", "1", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        pid_t pid = helper_.spawn(ZORV_QRYHELPER, {"Zorv_qryhelper"}, Process::NULL_STDIO | Process::CAPTURE_STDERR);
        unsetenv("ZORV_CONFIG");
        unsetenv("QRYHELPER_INTERVAL");
        unsetenv("ASAN_OPTIONS");
        ASSERT_GT(pid, 0);
    }

    // Request 31 with `q` on the negotiator's stream port: "job:steps" per
    // job of the answer, then "end" when the ending integer arrived.
    std::vector<std::string> ask(QueryParms& q) {
        std::vector<std::string> out;
        FileDesc* fd = FileDesc::connect_tcp("127.0.0.1", c_.stream, 10000);
        if (!fd) return {"<cannot connect>"};
        NetRecordStream s(fd, NetRecordStream::TRANSPORT_TCP, 4096, 4096, 30);
        s.encode();
        Element& e = q;
        if (!Protocol::write_request_header(s, 31) || !s.route(e) || !s.endofrecord(TRUE)) return {"<cannot send>"};
        s.decode();
        if (!s.skiprecord()) return {"<no answer>"};
        for (;;) {
            Element* el = nullptr;
            if (!Element::route_decode(s, el) || !el) {
                out.push_back("<cut>");
                return out;
            }
            if (el->type() == ELEM_INTEGER) {
                Element::free_decoded(el);
                out.push_back("end");
                return out;
            }
            Job* j = dynamic_cast<Job*>(el);
            if (!j) {
                Element::free_decoded(el);
                out.push_back("<not a job>");
                return out;
            }
            out.push_back(j->name().str() + ":" + std::to_string(j->stepCount()));
            Ref<Job> drop(j, "test");
        }
    }

    Process helper_;
};

TEST_F(QueryHelperRoad, TheHelperAndTheNegotiatorGiveTheSameAnswer) {
    setenv("QRYHELPER_ENABLED", "1", 1);
    start_negotiator();
    unsetenv("QRYHELPER_ENABLED");
    if (HasFatalFailure()) return;
    start_helper();
    if (HasFatalFailure()) return;
    std::string rec = d_ + "/schedd.rec";
    start_schedd(schedd_proc_, rec, {"--jobs", "3", "--steps", "2", "--group", "staff"});
    if (HasFatalFailure()) return;
    for (int j = 0; j < 3; ++j)
        ASSERT_TRUE(log_has("Job " + host_ + "." + std::to_string(j) + " is to be put in jobpath Btree")) << j;
    const std::vector<std::string> want = {host_ + ".0:2", host_ + ".1:2", host_ + ".2:2", "end"};
    // Once the helper listens and its copy has caught up, the answer is
    // the helper's (its log names the query).
    QueryParms all;
    all.query_flags = QueryParms::QUERY_ALL;
    std::vector<std::string> by_helper;
    size_t answered = 0;
    EXPECT_TRUE(coretest::eventually([&] {
        size_t before = count_in(helper_log(), "zvq: by ");
        by_helper = ask(all);
        answered = count_in(helper_log(), "zvq: by ");
        return by_helper == want && answered > before;
    }, std::chrono::seconds(120)))
        << testing::PrintToString(by_helper) << helper_log();
    EXPECT_EQ(helper_log().find("refresh from the central manager failed"), std::string::npos) << helper_log();
    QueryParms one;
    one.joblist.insert((host_ + ".1").c_str());
    std::vector<std::string> one_by_helper = ask(one);
    EXPECT_EQ(one_by_helper, (std::vector<std::string>{host_ + ".1:2", "end"}));

    // The helper stops: the negotiator answers itself.
    ASSERT_EQ(helper_.kill(SIGTERM), 0);
    helper_.wait();
    EXPECT_EQ(ask(all), by_helper);
    EXPECT_EQ(ask(one), one_by_helper);
    EXPECT_TRUE(log_has("Cannot connect to query helper daemon at ")) << log();
    stop_negotiator();
}

// SIGHUP reconfigures the helper at once (it has no dispatch cycle to
// defer to, whatever the negotiator interval); it goes on answering from
// its copy.
TEST_F(QueryHelperRoad, SighupReconfiguresTheHelperAtOnce) {
    setenv("QRYHELPER_ENABLED", "1", 1);
    start_negotiator();
    unsetenv("QRYHELPER_ENABLED");
    if (HasFatalFailure()) return;
    start_helper();
    if (HasFatalFailure()) return;
    start_schedd(schedd_proc_, d_ + "/schedd.rec", {"--jobs", "2", "--steps", "1"});
    if (HasFatalFailure()) return;
    const std::vector<std::string> want = {host_ + ".0:1", host_ + ".1:1", "end"};
    QueryParms all;
    all.query_flags = QueryParms::QUERY_ALL;
    auto helper_answers = [&] {
        size_t before = count_in(helper_log(), "zvq: by ");
        return ask(all) == want && count_in(helper_log(), "zvq: by ") > before;
    };
    ASSERT_TRUE(coretest::eventually(helper_answers, std::chrono::seconds(120))) << helper_log();
    EXPECT_EQ(count_in(helper_log(), "Re reading config file"), 0u) << helper_log();
    for (int round = 1; round <= 2; round++) {
        ASSERT_EQ(helper_.kill(SIGHUP), 0);
        EXPECT_TRUE(coretest::eventually(
            [&] { return count_in(helper_log(), "Re reading config file") == static_cast<size_t>(round); },
            std::chrono::seconds(20)))
            << "round " << round << "\n" << helper_log();
        EXPECT_TRUE(coretest::eventually(helper_answers, std::chrono::seconds(60))) << helper_log();
    }
    EXPECT_EQ(helper_log().find("is refused"), std::string::npos) << helper_log();
    stop_negotiator();
}

}  // namespace
