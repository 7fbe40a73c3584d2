// A thread that ends while the process exits gives its lock token back
// after every static object of the program is destroyed: the token store
// must still be there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

#include "zvapi/core/Semaphore.h"

namespace {

// Plain globals only: nothing here is destroyed at exit.
int late_pipe[2] = {-1, -1};
int taken_pipe[2] = {-1, -1};
pthread_t late_thread;
bool late_started = false;

void* take_token_and_wait(void*) {
    (void)zvlock::thread_token();
    char c = 't';
    if (write(taken_pipe[1], &c, 1) != 1) _exit(3);
    while (read(late_pipe[0], &c, 1) < 0) {
    }
    // The thread's token goes back as it ends, after the hook let it go.
    return nullptr;
}

void* take_token(void*) {
    (void)zvlock::thread_token();
    return nullptr;
}

// Runs after the static objects built by the default initializers are
// destroyed: it was registered before any of them was made.
void end_late_thread() {
    if (!late_started) return;
    close(late_pipe[1]);
    pthread_join(late_thread, nullptr);
    // The token the late thread gave back is given out again.
    pthread_t t;
    pthread_create(&t, nullptr, take_token, nullptr);
    pthread_join(t, nullptr);
}

__attribute__((constructor(101))) void register_before_statics() { std::atexit(end_late_thread); }

TEST(ThreadTokenDeathTest, AThreadEndingAfterTheStaticsGivesItsTokenBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // A token given back first, so that the store holds storage.
            pthread_t first;
            pthread_create(&first, nullptr, take_token, nullptr);
            pthread_join(first, nullptr);
            if (pipe(late_pipe) != 0 || pipe(taken_pipe) != 0) _exit(2);
            if (pthread_create(&late_thread, nullptr, take_token_and_wait, nullptr) != 0) _exit(2);
            late_started = true;
            char c;
            if (read(taken_pipe[0], &c, 1) != 1) _exit(2);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
