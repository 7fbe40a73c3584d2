// Selection by task geometry: the step's rows of tasks, each on one
// machine, filled from the top.
#include "cm/records/cmStep.h"
#include "cm/scheduler/Accumulator.h"
#include "cm/scheduler/Hard.h"
#include "cm/scheduler/SchedulingReasons.h"
#include "zvapi/core/Log.h"

int Hard::schedule_by_task_geometry(cmStep* s, Accumulator* acc, uint64_t fabric, int whatfor) {
    (void)acc;
    (void)fabric;
    (void)whatfor;
    static bool said = false;
    if (!said) dprintfx(D_ALWAYS, "Node selection by task geometry is not built yet\n");
    said = true;
    SchedulingReasons::reasons.add(string::format(
        "Step %s has a task geometry; node selection by task geometry is not built yet.\n", s->id().c_str()));
    return -1;
}

int Hard::check_all_nodes(cmStep* s, Accumulator* acc, cmMachine* m, int& nodes_to_go, int whatfor) {
    (void)s; (void)acc; (void)m; (void)nodes_to_go; (void)whatfor;
    return 0;
}
int Hard::process_secondary_nodes(cmStep* s, Accumulator* acc, Machine_Allocation* a, int prefer, int row) {
    (void)s; (void)acc; (void)a; (void)prefer; (void)row;
    return 0;
}
int Hard::move_top_row_down(cmStep* s, Accumulator* acc, int& nodes_to_go) {
    (void)s; (void)acc; (void)nodes_to_go;
    return 0;
}
int Hard::preference_nodes_for_tg(cmStep* s, Accumulator* acc) {
    (void)s; (void)acc;
    return -1;
}
