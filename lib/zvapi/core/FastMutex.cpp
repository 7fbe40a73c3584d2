#include "zvapi/core/FastMutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace {

template <class T>
long futex(std::atomic<T>* addr, int op, int value) {
    static_assert(sizeof(T) == 4);
    return syscall(SYS_futex, reinterpret_cast<int*>(addr), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

}  // namespace

void FastCondition::sleep_while(uint32_t seen) { futex(&count_, FUTEX_WAIT, static_cast<int>(seen)); }

void FastCondition::wake(int how_many) { futex(&count_, FUTEX_WAKE, how_many > 0 ? how_many : INT_MAX); }

#ifndef ZV_FAST_MUTEX_IS_STD
void FastMutex::lock_contended(int c) {
    // A holder's section is short: a few looks before sleeping.
    for (int i = 0; i < 64 && c == 1; ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        c = 0;
        if (state_.compare_exchange_weak(c, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
    }
    // From here the state says a thread may sleep, so that the holder's
    // unlock wakes one; whoever takes it this way keeps that mark.
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        futex(&state_, FUTEX_WAIT, 2);
        c = state_.exchange(2, std::memory_order_acquire);
    }
}

void FastMutex::wake_one() { futex(&state_, FUTEX_WAKE, 1); }
#endif
