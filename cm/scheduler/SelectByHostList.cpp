// Selection by host list: each node runs on the machine its host-list
// entry names.
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/core/Log.h"

int Hard::schedule_by_hostlist(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    (void)acc;
    (void)fabric;
    (void)whatfor;
    static bool said = false;
    if (!said) dprintfx(D_ALWAYS, "Node selection by host list is not built yet\n");
    said = true;
    SchedulingReasons::reasons.add(string::format("Step %s names a host list; node selection by host list is not built yet.\n",
                                                  s->id().c_str()));
    return -1;
}
