// zvconfig run as a program: its option rules, -i as root only, and -i,
// -d and -c against a fresh SQLite database, with the master configuration
// file a temporary one ($ZORV_MASTER_CONFIG) and the database's location
// file another ($ZORV_CFGLOC).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zvapi/core/CoreTestSupport.h"
#include "zvapi/net/Process.h"
#include "zvdbapi/DBLibrary.h"

extern char** environ;

namespace {

const std::string USAGE =
    "zvconfig: Usage: zvconfig -? | -H | -v | -i [-q] [-f config_file_list] [-t topology_file] | [-h hostlist] "
    "{-d keywords ... | -c keyword=value ...}\n";

class Zvconfig : public testing::Test {
protected:
    void SetUp() override {
        dsn_ = "DRIVER=SQLite3;Database=" + dir_.path() + "/config.db";
        master_ = dir_.path() + "/Zorv.cfg";
        std::ofstream(dir_.path() + "/cfgloc") << "ZorvDB = " << dsn_ << "\n";
        // The sample configuration with its administration file beside it.
        const std::string src = std::string(ZORV_SOURCE_DIR) + "/etc/";
        std::ofstream(dir_.path() + "/Zorv_config") << coretest::slurp(src + "Zorv_config");
        std::ofstream(dir_.path() + "/Zorv_admin") << coretest::slurp(src + "Zorv_admin");
    }
    struct Result {
        int status = -1;
        std::string out;
    };
    // Runs zvconfig with `input` on its standard input; `prefix` words run
    // before it (setpriv to change the user).
    Result run(const std::string& args, const std::string& input = "", std::vector<std::string> prefix = {}) {
        std::istringstream in(args);
        std::vector<string> words;
        for (auto& p : prefix) words.push_back(string(p.c_str()));
        words.push_back(string("zvconfig"));
        for (std::string w; in >> w;) words.push_back(string(w.c_str()));
        std::vector<string> env;
        for (char** e = environ; e && *e; ++e)
            if (std::strncmp(*e, "ZORV_MASTER_CONFIG=", 19) && std::strncmp(*e, "ZORV_CFGLOC=", 12))
                env.push_back(string(*e));
        env.push_back(string(("ZORV_MASTER_CONFIG=" + master_).c_str()));
        env.push_back(string(("ZORV_CFGLOC=" + dir_.path() + "/cfgloc").c_str()));
        Process p;
        Result r;
        const char* prog = prefix.empty() ? ZVCONFIG_PATH : "/usr/bin/setpriv";
        if (!prefix.empty()) words.insert(words.begin() + static_cast<long>(prefix.size()), string(ZVCONFIG_PATH)),
            words.erase(words.begin() + static_cast<long>(prefix.size()) + 1);
        if (p.spawn(prog, words, Process::PIPE_STDIN | Process::CAPTURE_STDOUT | Process::NULL_STDIO, &env) <= 0)
            return r;
        if (!input.empty()) p.write_stdin(input.data(), static_cast<int>(input.size()));
        p.close_stdin();
        const int st = p.wait();
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        r.out = p.output().str();
        return r;
    }
    bool have_odbc() { return DBLibrary::init("libodbc.so"); }
    std::string init_files() const { return "-f " + dir_.path() + "/Zorv_config"; }
    coretest::ScratchDir dir_{"zvconfig-cmd"};
    std::string dsn_, master_;
};

TEST_F(Zvconfig, OptionRules) {
    struct Case {
        const char* args;
        int status;
        std::string out;
    } cases[] = {
        {"-?", 1, USAGE},
        {"-v", 0, "zvconfig         4.1.1.11  zorv  2012/05/30  RHEL  5.0  212\n"},
        {"-q", 255, USAGE},
        {"-f a", 255, USAGE},
        {"-t top", 255, USAGE},
        {"-h node1", 255, USAGE},
        {"-c", 255, USAGE},
        {"-d", 255, USAGE},
        {"-i -x", 255, USAGE},
        {"-c a=1 -d b", 1, "zvconfig: 2512-038 The -d option and the -c option are not compatible.\n" + USAGE},
        {"-d b -c a=1", 1, "zvconfig: 2512-038 The -d option and the -c option are not compatible.\n" + USAGE},
        {"-i -c a=1", 1, "zvconfig: 2512-038 The -i option and the -c option are not compatible.\n" + USAGE},
        {"-d b -i", 1, "zvconfig: 2512-038 The -i option and the -d option are not compatible.\n" + USAGE},
        // Change words that strings_convert refuses.
        {"-c alone", 255, USAGE},
        {"-c =4", 255, USAGE},
        // -d and -c need the master configuration file.
        {"-d LOG", 255, "zvconfig: 2539-355 Error processing configuration file. Zorv.cfg\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        Result r = run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }
    std::ofstream(master_) << "ZorvDB = none\n";
    Result r = run("-d LOG");
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zvconfig: 2544-017 A value for the keyword ZorvDB is not specified in the master "
                     "configuration file.\n");
    EXPECT_EQ(run("-H").out.rfind(USAGE + "\n            Options:", 0), 0u);
}

TEST_F(Zvconfig, InitialisingNeedsRootUserAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    const std::string refused = "zvconfig: 2539-615 The -i command must be run as root.\n";
    std::ofstream(master_) << "ZorvUserid = zorv\n";
    // Another user, and root with another group.
    Result r = run("-i -q", "", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, refused);
    r = run("-i -q", "", {"setpriv", "--regid=65534", "--clear-groups"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, refused);
    EXPECT_EQ(coretest::slurp(master_), "ZorvUserid = zorv\n");
}

TEST_F(Zvconfig, InitialiseDisplayAndChange) {
    if (!have_odbc()) GTEST_SKIP() << "no ODBC driver manager";
    // A master configuration file without ZorvDB: it gains the line and
    // keeps its mode; a line with '%' stays as it was.
    const std::string before = "ZorvUserid = zorv\n# 100% of it\nZorvGroupid = zorv\n";
    std::ofstream(master_) << before;
    chmod(master_.c_str(), 0640);
    Result r = run("-i -q " + init_files());
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Zorvane tables are being created in the " + dsn_ +
                         " database.\nInitializing configuration data in the Zorvane tables from the following file "
                         "or files:\n" +
                         dir_.path() + "/Zorv_config\n\nzvconfig: The database initialization has completed.\n");
    EXPECT_EQ(coretest::slurp(master_), before + "ZorvDB = " + dsn_ + "\n");
    struct stat st;
    ASSERT_EQ(stat(master_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Two keywords on two machines: four lines in that order.
    r = run("-h node1 node4 -d max_starters feature");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out,
              "No configured value has been set for max_starters on node1.\n"
              "The configured default value: 4 is used.\n"
              "node4:max_starters = 8\n"
              "node1:feature = gpu fast\n"
              "No configured value has been set for feature on node4.\n");
    r = run("-d MAX_TOP_DOGS NO_SUCH_KEYWORD");
    EXPECT_EQ(r.out, "MAX_TOP_DOGS = 2\nNo configured default value has been set for NO_SUCH_KEYWORD.\n");

    // A change is checked as a configuration first.
    r = run("-c max_starters=6 -h node1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("-d max_starters -h node1").out, "node1:max_starters = 6\n");
    r = run("-c MAX_TOP_DOGS=many");
    EXPECT_EQ(r.status, 256 - 3);
    EXPECT_NE(r.out.find("zvconfig: 2544-013 Configuration errors were found when checking the configuration data.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(run("-d MAX_TOP_DOGS").out, "MAX_TOP_DOGS = 2\n");
    EXPECT_EQ(run("-c MAX_TOP_DOGS = 5").status, 0);
    EXPECT_EQ(run("-d MAX_TOP_DOGS").out, "MAX_TOP_DOGS = 5\n");
    // A value that would end a statement is stored as it is.
    EXPECT_EQ(run("-c feature=x');DROP -h node2").status, 0);
    EXPECT_EQ(run("-d feature -h node2").out, "node2:feature = x');DROP\n");
    // A machine the database does not hold.
    EXPECT_EQ(run("-c max_starters=1 -h nosuch").status, 256 - 6);

    // Already configured: "n" at the question, or no answer at all, changes
    // nothing and ends with 0; the same DSN in another case leaves the file.
    // The location file names the same DSN in another case.
    const std::string configured = coretest::slurp(master_);
    std::ofstream(dir_.path() + "/cfgloc") << "ZorvDB = driver=SQLite3;Database=" << dir_.path() << "/config.db\n";
    for (const char* answer : {"n\n", "", "maybe\nN\n"}) {
        SCOPED_TRACE(answer);
        r = run("-i " + init_files(), answer);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("already contains Zorvane configuration data.\nDo you want to replace the Zorvane "
                             "configuration data? (y/n): "),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(coretest::slurp(master_), configured);
    }
    EXPECT_EQ(run("-d MAX_TOP_DOGS").out, "MAX_TOP_DOGS = 5\n");
    r = run("-i " + init_files(), "y\ny\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("-d MAX_TOP_DOGS").out, "MAX_TOP_DOGS = 2\n");
}

TEST_F(Zvconfig, AnsweringNoRestoresTheMasterFileByteForByte) {
    if (!have_odbc()) GTEST_SKIP() << "no ODBC driver manager";
    // ZorvDB set to another database, ZorvConfig set: both get rewritten
    // before the questions; "n" at the second puts the file back.
    const std::string before = "ZorvUserid = zorv\nZorvDB = other\n# 50% off\nZorvConfig = " + dir_.path() +
                               "/Zorv_config\nZorvConfigShmKey = 7";
    std::ofstream(master_) << before;
    chmod(master_.c_str(), 0604);
    Result r = run("-i", "n\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Continue? (y/n): zvconfig: The database was not initialized.\n"), std::string::npos) << r.out;
    EXPECT_EQ(coretest::slurp(master_), before);
    struct stat st;
    ASSERT_EQ(stat(master_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);

    // "y": the DSN replaces the old line, ZorvConfig is commented out, the
    // shared-memory key is kept.
    r = run("-i", "y\n");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(coretest::slurp(master_), "ZorvUserid = zorv\n#ZorvDB = other\n# 50% off\n#ZorvConfig = " + dir_.path() +
                                            "/Zorv_config\nZorvConfigShmKey = 7\nZorvDB = " + dsn_ + "\n");
}

TEST_F(Zvconfig, NoFilesOrAFailedLoadChangeNothing) {
    if (!have_odbc()) GTEST_SKIP() << "no ODBC driver manager";
    const std::string before = "ZorvUserid = zorv\n";
    // No master configuration file: it is made, and removed again.
    Result r = run("-i -q -t " + dir_.path() + "/no-such-topology");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("zvconfig: 2544-012 No configuration files are found for initializing the database.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(access(master_.c_str(), F_OK), 0);
    // A configuration with errors is not loaded and the file is put back.
    std::ofstream(master_) << before;
    std::ofstream(dir_.path() + "/bad_config") << "MAX_TOP_DOGS = many\n";
    r = run("-i -q -f " + dir_.path() + "/bad_config");
    EXPECT_EQ(r.status, 256 - 3) << r.out;
    EXPECT_NE(r.out.find("zvconfig: The database was not initialized.\n"), std::string::npos) << r.out;
    EXPECT_EQ(coretest::slurp(master_), before);
    // A topology file's stanzas initialise it; the temporary files go.
    std::ofstream(dir_.path() + "/cluster.top") << "zv-config:\nMAX_TOP_DOGS = 4\nADMIN_FILE = " << dir_.path()
                                                  << "/Zorv_admin\n";
    r = run("-i -q -t " + dir_.path() + "/cluster.top");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("-d MAX_TOP_DOGS max_starters -h node4").out, "No configured value has been set for MAX_TOP_DOGS on node4.\nThe configured default value: 4 is used.\nnode4:max_starters = 8\n");
}

}  // namespace

namespace {

// Temporary configuration files of zvconfig now in /tmp.
std::set<std::string> tmp_files() {
    std::set<std::string> out;
    for (auto& e : std::filesystem::directory_iterator("/tmp")) {
        const std::string n = e.path().filename().string();
        if (n.rfind("Zorv_config.", 0) == 0 || n.rfind("Zorv_admin.", 0) == 0) out.insert(e.path().string());
    }
    return out;
}

TEST_F(Zvconfig, TooManyFilesAreRefused) {
    std::string many = "-i -f";
    for (int i = 0; i < 129; ++i) many += " f" + std::to_string(i);
    Result r = run(many);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "zvconfig: At most 128 configuration files can initialize the database; 129 were given.\n");
    EXPECT_NE(access(master_.c_str(), F_OK), 0);
}

TEST_F(Zvconfig, SignalRemovesTheTemporaryFiles) {
    if (!have_odbc()) GTEST_SKIP() << "no ODBC driver manager";
    std::ofstream(master_) << "ZorvUserid = zorv\n";
    std::ofstream(dir_.path() + "/cluster.top") << "zv-config:\nMAX_TOP_DOGS = 4\nzv-regions:\nr = 1\n";
    const std::set<std::string> before = tmp_files();
    std::vector<string> env;
    for (char** e = environ; e && *e; ++e) env.push_back(string(*e));
    env.push_back(string(("ZORV_MASTER_CONFIG=" + master_).c_str()));
    env.push_back(string(("ZORV_CFGLOC=" + dir_.path() + "/cfgloc").c_str()));
    Process p;
    // It waits at the question with its input open.
    ASSERT_GT(p.spawn(ZVCONFIG_PATH, {"zvconfig", "-i", "-t", (dir_.path() + "/cluster.top").c_str()},
                      Process::PIPE_STDIN | Process::NULL_STDIO, &env),
              0);
    std::set<std::string> made;
    ASSERT_TRUE(coretest::eventually(
        [&] {
            made.clear();
            for (const std::string& f : tmp_files())
                if (!before.count(f)) made.insert(f);
            return made.size() == 2 && coretest::slurp(*made.begin()).size() > 0;
        },
        std::chrono::seconds(20)));
    ASSERT_EQ(p.kill(SIGTERM), 0);
    const int st = p.wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    for (const std::string& f : made) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
}

}  // namespace
