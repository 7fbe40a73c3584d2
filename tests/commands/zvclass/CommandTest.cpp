// The zvclass program: usage errors, configuration, a central manager
// that does not answer, and the cluster passes of -X.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <sys/socket.h>

#include <thread>

#include "../lib/CmdTestUtil.h"
#include "util/Vector.h"
#include "zvapi/net/NetRecordStream.h"
#include "zvapi/net/TestMunge.h"
#include "zvapi/net/TestSockets.h"

namespace {

struct Result {
    int status = -1;
    std::string out;
};

const char* const USAGE =
    "zvclass: Usage: zvclass [-?] [-H] [-v] [-W] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";

class ZvclassCommand : public TempDirTest {
protected:
    Result run(const std::string& config, std::vector<std::string> args, const char* cluster_env = nullptr) {
        std::string out = dir_ + "/stdout";
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ZORV_CONFIG", (dir_ + "/" + config).c_str(), 1);
            if (cluster_env) setenv("ZV_CLUSTER_LIST", cluster_env, 1);
            else unsetenv("ZV_CLUSTER_LIST");
            std::freopen(out.c_str(), "w", stdout);
            std::freopen((dir_ + "/stderr").c_str(), "w", stderr);
            std::vector<char*> argv = {const_cast<char*>(ZVCLASS_PATH)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(ZVCLASS_PATH, argv.data());
            _exit(127);
        }
        Result r;
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        std::ifstream f(out);
        std::stringstream ss;
        ss << f.rdbuf();
        r.out = ss.str();
        return r;
    }
    // A central manager on a port where nothing listens; with `clusters`,
    // a multicluster of "here" (local) and "there".
    void config(bool clusters = false) {
        write("Zorv_config", "LOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                                 "/Zorv_admin\nNEGOTIATOR_STREAM_PORT = " + std::to_string(dead_port()) + "\n");
        std::string admin = "127.0.0.1: type = machine\n    central_manager = true\n";
        if (clusters)
            admin += "here: type = cluster\n    local = true\n"
                     "there: type = cluster\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n";
        write("Zorv_admin", admin);
    }
};

// A central manager that answers every class query of `n` connections
// with no class.
class NoClassCentralManager {
public:
    explicit NoClassCentralManager(int n) : fd_(listening_socket(port_)) {
        t_ = std::thread([this, n] {
            for (int i = 0; i < n; ++i) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // The request's record: fragments up to the last one.
                for (bool last = false; !last;) {
                    unsigned char mark[4];
                    if (!read_all(c, mark, 4)) break;
                    last = mark[0] & 0x80;
                    size_t len = ((mark[0] & 0x7f) << 24) | (mark[1] << 16) | (mark[2] << 8) | mark[3];
                    std::string body(len, '\0');
                    if (!read_all(c, body.data(), len)) break;
                }
                NetRecordStream w(XDR_ENCODE);
                Vector<string> names(0, 5);
                Vector<int> none(0, 5);
                int ending = 0;
                names.route(w);
                for (int k = 0; k < 3; ++k) none.route(w);
                w.route(ending);
                w.endofrecord(TRUE);
                const std::string& out = w.memory_bytes();
                (void)!write(c, out.data(), out.size());
                ::shutdown(c, SHUT_WR);
                char sink[256];
                while (read(c, sink, sizeof sink) > 0) {
                }
                close(c);
                ++served;
            }
        });
    }
    ~NoClassCentralManager() {
        ::shutdown(fd_, SHUT_RDWR);
        close(fd_);
        t_.join();
    }
    int port() const { return port_; }
    std::atomic<int> served{0};

private:
    static bool read_all(int fd, void* p, size_t n) {
        auto* b = static_cast<char*>(p);
        while (n > 0) {
            ssize_t r = read(fd, b, n);
            if (r <= 0) return false;
            b += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    int port_ = 0;
    int fd_;
    std::thread t_;
};

}  // namespace

TEST_F(ZvclassCommand, UsageAndConfiguration) {
    config();
    struct Case {
        const char* what;
        std::string config;
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"-? prints the usage", "Zorv_config", {"-l", "-?"}, 0, USAGE},
        {"an unknown letter", "Zorv_config", {"-q"}, 1, USAGE},
        {"a second group of bare words", "Zorv_config", {"small", "-l", "big"}, 1, USAGE},
        {"no configuration", "missing", {}, 1, "zvclass: 2512-023 Could not obtain configuration data.\n"},
        {"-X outside a multicluster", "Zorv_config", {"-X", "all"}, 0,
         "zvclass: No multicluster environment found.\n"},
        {"the central manager does not answer", "Zorv_config", {}, 1,
         "zvclass: 2512-041 Failed to connect to Zorvane.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = run(c.config, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    Result v = run("Zorv_config", {"-v"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("zvclass          4.1.1.11", 0), 0u) << v.out;
}

TEST_F(ZvclassCommand, AFailedPassWithAClusterListEndsNonzero) {
    config(true);
    // Inherited from the caller.
    Result r = run("Zorv_config", {}, "here");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("zvclass: Failed to connect to Zorvane in here.\n"), std::string::npos) << r.out;
    // Both passes of -X run, each under its banner, two empty lines apart.
    r = run("Zorv_config", {"-X", "here", "there"});
    EXPECT_EQ(r.status, 1);
    const std::string here = "=================== Cluster here ====================================\n\n";
    const std::string there = "=================== Cluster there ====================================\n\n";
    size_t a = r.out.find(here), b = r.out.find(there);
    ASSERT_NE(a, std::string::npos) << r.out;
    ASSERT_NE(b, std::string::npos) << r.out;
    EXPECT_LT(a, b);
    EXPECT_NE(r.out.find("Failed to connect to Zorvane in here.\n\n\n" + there), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed to connect to Zorvane in there.\n"), std::string::npos) << r.out;
}

TEST_F(ZvclassCommand, APassWithoutClassesGoesOnToTheNextCluster) {
    if (!ensure_munge()) GTEST_SKIP() << "no munged available";
    NoClassCentralManager cm(2);
    write("Zorv_config", "LOG = " + dir_ + "\nADMIN_FILE = " + dir_ +
                             "/Zorv_admin\nNEGOTIATOR_STREAM_PORT = " + std::to_string(cm.port()) + "\n");
    write("Zorv_admin",
          "127.0.0.1: type = machine\n    central_manager = true\n"
          "here: type = cluster\n    local = true\n"
          "there: type = cluster\n    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n");
    Result r = run("Zorv_config", {"-X", "here", "there"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "=================== Cluster here ====================================\n\n\n\n"
              "=================== Cluster there ====================================\n\n");
    EXPECT_EQ(cm.served.load(), 2);
}
