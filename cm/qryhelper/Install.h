// The query helper's requests: only the job query (31, 147) handed over by
// the central manager.
#pragma once

class DaemonContext;

namespace cmqryhelper {
void install(DaemonContext& daemon);
}
