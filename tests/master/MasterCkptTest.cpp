// Checkpoint orders (94) to a running master: the tool runs as the job's
// owner with an argument vector and its updates (93) reach the stand-in
// startd; orders for root or with a bad job id are refused with event 4; an
// abort signals only the tool of its step.
#include <pwd.h>

#include "master/MasterCkpt.h"
#include "master/MasterFixture.h"
#include "zvapi/net/ZvNetProcess.h"

namespace mastertest {
namespace {

class CkptOrderOut : public OutboundTransAction {
public:
    explicit CkptOrderOut(const QuarrexCkptParms& p) : OutboundTransAction(94, SOCKET_STREAM), p_(p) {}
    void do_command() override {
        stream->encode();
        status = p_.route(*stream) && stream->endofrecord(TRUE) ? 1 : 0;
    }

private:
    QuarrexCkptParms p_;
};

class MasterCkptOrders : public MasterTest {
protected:
    void SetUp() override {
        MasterTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
        mkdir((d_ + "/bin").c_str(), 0755);
        mkdir((d_ + "/ckpt").c_str(), 0777);
        chmod((d_ + "/ckpt").c_str(), 0777);
        script("Zorv_starter", "exit 0\n");
        // Records its user and arguments; a job id "slow" waits to be
        // signalled.
        script("zv_kvyp-checkpoint", "echo \"$(id -u) $*\" >> " + d_ + "/ckpt/record\n"
                                     "if [ \"$1\" = slow ]; then exec sleep 30; fi\necho tool-said >&2\nexit 0\n");
        write_admin(false);
        write_config("STARTER = " + d_ + "/bin/Zorv_starter\n");
        write_jobs("");
        ASSERT_GT(start_master({}, false), 0);
        ASSERT_TRUE(master_log_has("Zorv_startd started")) << master_log();
        ASSERT_TRUE(master_log_has("listening on stream port")) << master_log();
    }
    void script(const std::string& name, const std::string& body) {
        std::ofstream f(d_ + "/bin/" + name);
        f << "#!/bin/sh\n" << body;
        f.close();
        chmod((d_ + "/bin/" + name).c_str(), 0755);
    }
    QuarrexCkptParms order(const std::string& step, const std::string& job, const std::string& owner = "nobody") {
        QuarrexCkptParms p;
        p.step_id = step.c_str();
        p.requesting_machine = host_.c_str();
        p.order_code = 1;
        p.job_id = job.c_str();
        p.ckpt_dir = (d_ + "/ckpt").c_str();
        p.owner = owner.c_str();
        return p;
    }
    int send(const QuarrexCkptParms& p) {
        CkptOrderOut o(p);
        o.get_ref("test");
        int rc = ZvNetProcess::executeOrder(o, "127.0.0.1", c_.master);
        return rc;
    }
    std::string startd_rec() const { return slurp(d_ + "/startd.rec"); }
    bool startd_got(const std::string& what) const {
        return coretest::eventually([&] { return startd_rec().find(what) != std::string::npos; }, std::chrono::seconds(10));
    }
};

TEST_F(MasterCkptOrders, TheToolRunsAsTheOwnerAndItsUpdatesReachTheStartd) {
    send(order("s.1.0", "j1"));
    EXPECT_TRUE(startd_got(" 1 s.1.0 0\n")) << startd_rec() << master_log();
    EXPECT_TRUE(startd_got(" 3 s.1.0 0\n")) << startd_rec() << master_log();
    const std::string rec = slurp(d_ + "/ckpt/record");
    EXPECT_EQ(rec, std::to_string(getpwnam("nobody")->pw_uid) + " j1 " + d_ + "/ckpt/ckpt_1\n") << rec;
}

TEST_F(MasterCkptOrders, RootOwnersAndBadJobIdsAreRefusedWithEventFour) {
    send(order("s.2.0", "j2", "root"));
    EXPECT_TRUE(startd_got(" 4 s.2.0 0\n")) << startd_rec() << master_log();
    send(order("s.3.0", "-rf"));
    EXPECT_TRUE(startd_got(" 4 s.3.0 0\n")) << startd_rec() << master_log();
    EXPECT_NE(master_log().find("2512-753 Checkpoint of job step s.2.0 failed due to an internal error"),
              std::string::npos);
    EXPECT_EQ(slurp(d_ + "/ckpt/record"), "");
}

TEST_F(MasterCkptOrders, AnAbortSignalsOnlyTheToolOfItsStep) {
    send(order("s.4.0", "slow"));
    send(order("s.5.0", "slow"));
    ASSERT_TRUE(coretest::eventually(
        [&] {
            const std::string r = slurp(d_ + "/ckpt/record");
            return std::count(r.begin(), r.end(), '\n') == 2;
        },
        std::chrono::seconds(10)));
    QuarrexCkptParms abort = order("s.4.0", "slow");
    abort.order_code = 6;
    // The tools may still be starting when the abort comes: sent until it ends one.
    EXPECT_TRUE(coretest::eventually(
        [&] {
            send(abort);
            return coretest::eventually([&] { return startd_rec().find(" 3 s.4.0 -1\n") != std::string::npos; },
                                        std::chrono::milliseconds(300));
        },
        std::chrono::seconds(10)))
        << startd_rec() << master_log();
    EXPECT_EQ(startd_rec().find(" 3 s.5.0 "), std::string::npos) << startd_rec();
    // At the end the other tool gets SIGTERM; the master still ends at once.
    ASSERT_EQ(master_.kill(SIGTERM), 0);
    const int st = wait_master(std::chrono::seconds(10));
    EXPECT_EQ(Process::exit_code(st), 0) << master_log();
    EXPECT_TRUE(coretest::eventually([&] { return master_log().find("Sending SIGTERM to pid") != std::string::npos; }))
        << master_log();
}

}  // namespace
}  // namespace mastertest
