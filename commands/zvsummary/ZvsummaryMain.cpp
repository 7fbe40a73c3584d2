#include "commands/lib/CmdMessages.h"
#include "commands/lib/CmdPrinters.h"
#include "commands/lib/JobRequest.h"
#include "commands/zvsummary/Zvsummary.h"
#include "zvapi/model/api/ZvSummary.h"

int zvsummary_main(int argc, char** argv) {
    MyName = "zvsummary";
    job_request_start(argc, argv, 1);
    SummaryOptions o;
    int rc = zvsummary_options(argc, argv, o);
    if (rc >= 0) {
        JobPrinters.release();
        return rc;
    }
    if (o.files.empty() || o.files.front().empty()) o.files = {std::string()};
    for (const std::string& f : o.files) {
        if (zvsummary(f.c_str(), &format, o.mode, o.group, o.unixgroup, o.user, o.cls, o.allocated,
                      o.allocated_qualified.c_str(), o.job, o.reports, o.sections, o.window, 210, o.long_form) < 0) {
            JobPrinters.release();
            return 1;
        }
    }
    if (!o.long_form) display_lists();
    JobPrinters.release();
    return 0;
}
