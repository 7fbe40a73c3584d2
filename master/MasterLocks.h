// Ranks of the master's own locks, in the order they may be held.
#pragma once

#include "zvapi/core/LockOrder.h"

namespace lockrank {
// Held for write alone; moveDaemons holds it for read around the daemon set.
inline constexpr LockRank MasterConfig{14, "Configuration"};
inline constexpr LockRank ShuttingDown{20, "shutting_down_lock"};
inline constexpr LockRank DaemonList{30, "daemon_list_lock"};
inline constexpr LockRank Daemon{40, "daemon_lock"};
inline constexpr LockRank UserProcessList{50, "user_process_list_lock"};
inline constexpr LockRank ActiveSchedd{60, "active_schedd_lock"};
}  // namespace lockrank
