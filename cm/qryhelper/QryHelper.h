// Zorv_qryhelper: the central manager's daemon object with the query
// helper's own start-up. It listens only on its Unix socket
// ("qryhelper_unix_stream_socket" in the communication directory), keeps a
// copy of every job and step refreshed from the central manager of its
// machine every QRYHELPER_INTERVAL seconds, and answers the job queries the
// central manager hands over (HandedQuery.h). It schedules nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "cm/daemon/cm.h"

class cmJob;
class QueryParms;

namespace cmqryhelper {

// The refresh interval in milliseconds from QRYHELPER_INTERVAL (seconds,
// default 5), at least one second, computed in 64 bits.
int64_t refresh_interval_ms(const char* env_value);

class QryHelper : public cm {
public:
    QryHelper();
    ~QryHelper() override;

    void startThreads() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& name) override;
    // Reconfigures at once: there is no dispatch cycle to defer to.
    void handleSighup() override;
    void shutdown() override;

    // Replaces the whole copy with `jobs` (each filed under its name, its
    // steps under their ids); a job whose name is filed already is dropped.
    void replace_copy(std::vector<Ref<cmJob>>& jobs);
    // One refresh: asks the central manager for every job and swaps the
    // copy in only when the answer ended with its ending integer; a failed
    // refresh keeps the copy and logs. True when the copy was replaced.
    bool refresh_once();
    // Refreshes done and failed so far.
    int refreshes() const { return refreshes_.load(); }
    int failed_refreshes() const { return failed_refreshes_.load(); }

    // The refresh parameters (the refresh marker).
    QueryParms& refresh_parms() { return *parms_; }

protected:
    bool central_work() const override { return false; }

private:
    static void refresh_thread(void* self);
    void refresh_loop();

    Ref<QueryParms> parms_;
    std::mutex wait_m_;
    std::condition_variable wait_cv_;
    bool stopping_ = false;
    bool loop_running_ = false;
    std::condition_variable loop_done_cv_;
    int64_t interval_ms_ = 5000;
    std::atomic<int> refreshes_{0};
    std::atomic<int> failed_refreshes_{0};
};

}  // namespace cmqryhelper
