// The start that zvfavorjob and zvfavoruser share: the frame's start, the
// help pass, the command object and the rights test.
#pragma once

#include <cstdlib>
#include <strings.h>

#include "commands/lib/CmdStart.h"
#include "commands/lib/JobRequest.h"
#include "zvapi/config/ZvConfig.h"
#include "zvapi/net/ZvNetProcess.h"

// Runs the frame up to the option pass (the caller has set MyName and
// job_usage); `group` gets the administrator group of HOLVANT mode, the
// %4$s of 2512-193.
template <class C>
C* favor_start(int argc, char** argv, void (*help)(), string& group) {
    job_list_command_start(argc, argv, help);
    C* cmd = make_command_object<C>();
    if (!ZvNetProcess::theConfig) {
        print_no_config();
        std::exit(FAILED);
    }
    const ZvCluster& cl = ZvNetProcess::theConfig->cluster();
    if (strcasecmp(cl.get_string("SEC_ENABLEMENT").c_str(), "HOLVANT") == 0) {
        group = cl.get_string("SEC_ADMIN_GROUP");
        if (group.empty()) {
            msg_keyword_required("HOLVANT", "SEC_ADMIN_GROUP");
            std::exit(FAILED);
        }
    } else if (!user_is_zv_administrator(cmd->process())) {
        msg_not_administrator();
        std::exit(FAILED);
    }
    cmd->verifyConfig();
    copy_official_hostname();
    return cmd;
}
