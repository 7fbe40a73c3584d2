// The master's side of the file-system monitors: the senders of the control
// orders that a threshold calls (drain and resume of the local daemons, the
// log, save-log and accounting switches), installed by the code that
// defines them.
#pragma once

#include <functional>

struct MasterFsOrders {
    std::function<void(int)> drain;   // destination 4 startd, 1 schedd
    std::function<void(int)> resume;
    std::function<int(int)> enableLogs;  // answers the state before
    std::function<void(int)> enableSavelogs;
    std::function<void(int)> enableAccounting;
    std::function<void(int)> enableReservationAccounting;
};

// The one set of the process.
MasterFsOrders& master_fs_orders();
