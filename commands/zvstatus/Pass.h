// One listing of a cluster pass: the records of the machines a query
// answered, the chosen listing and the summary.
#pragma once

#include "commands/zvstatus/ZvStatus.h"

struct StatusOptions {
    int mode = 0;            // 0 standard, 1 -l, 2 -f, 3 -r, 4 -a, 5 -R, 6 -M
    int* codes = nullptr;    // -f / -r categories
    int ncodes = 0;
    bool host_list = false;  // machines were named: no summary
};

// Lists the machines of the query (at least one) as the options say.
void list_machines(const StatusOptions& o, ZvQueryMachines& q, const ZvClusterStatus* cluster,
                   const string& cluster_name);
