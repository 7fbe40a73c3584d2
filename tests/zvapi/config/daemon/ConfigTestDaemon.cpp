// The wire-layer test daemon with its settings from a configuration file.
//   config_test_daemon DIR CONFIG_FILE
// SIGHUP rereads the configuration ("Configuration reread." or "Configuration
// refused." in DIR/daemon.log).
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/daemon/NetTestDaemon.h"

namespace {

class ConfigDaemon : public nettest::TestDaemon {
public:
    int initialize(int argc, char** argv) override {
        if (argc < 3) {
            std::fprintf(stderr, "usage: %s DIR CONFIG_FILE\n", argv[0]);
            return -1;
        }
        file_ = argv[2];
        return TestDaemon::initialize(2, argv);
    }
    // The administrators, directories and limits come from the file alone.
    int config() override {
        if (!ZvConfig::load(file_)) return -1;
        theConfig = ZvConfig::current();
        unix_path_ = string(commDirectory()) + "/test_daemon_socket";
        return 0;
    }
    void handleSighup() override {
        nettest::sighups++;
        bool ok = ZvConfig::reread();
        if (ok) theConfig = ZvConfig::current();
        dprintfx(D_ALWAYS, "Configuration %s.\n", ok ? "reread" : "refused");
    }

private:
    string file_;
};

}  // namespace

int main(int argc, char** argv) {
    auto* d = new ConfigDaemon;
    int rc = d->main(argc, argv);
    dprintfx(D_ALWAYS, "Stopped, status %d.\n", rc);
    delete d;
    return rc;
}
