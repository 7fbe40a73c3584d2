/*
 * Checks that an open descriptor can cross a connected socket pair. Each test builds its own Pair
 * and asserts ok before touching either end. The byte count from recv_fd doesn't tell whether a
 * descriptor came: it is 2 with or without one, so the tests look at fd, which is -1 when none
 * arrived.
 */
#include "zvapi/net/FileDesc.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace {

struct Pair {
    Pair() {
        FileDesc *x = nullptr, *y = nullptr;
        ok = FileDesc::socketpair(x, y) == 0;
        a.reset(x);
        b.reset(y);
    }
    bool ok;
    std::unique_ptr<FileDesc> a, b;
};

}  // namespace

// A peer that never sends the descriptor: recv_fd gives up at its time-out.
TEST(FileDescPassing, ReceiveTimesOut) {
    Pair p;
    ASSERT_TRUE(p.ok);
    // Starts at a value other than -1, so the last check proves that recv_fd overwrote it.
    int fd = 123;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(p.b->recv_fd(fd, 200), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(190));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(fd, -1);
}

TEST(FileDescPassing, DescriptorArrives) {
    Pair p;
    ASSERT_TRUE(p.ok);
    int pipefd[2];
    ASSERT_EQ(0, pipe(pipefd));
    EXPECT_EQ(2, p.a->send_fd(pipefd[1]));
    ::close(pipefd[1]);
    int fd = -1;
    EXPECT_EQ(2, p.b->recv_fd(fd, 2000));
    ASSERT_GE(fd, 0);
    FileDesc passed(fd);
    EXPECT_EQ(3, passed.write("abc", 3, 1000));
    passed.close();
    char buf[8];
    // The three bytes arrive although the sender closed its copy, since the passed descriptor
    // refers to the same pipe.
    EXPECT_EQ(3, ::read(pipefd[0], buf, sizeof buf));
    ::close(pipefd[0]);
}

// Plain bytes without a descriptor (or with wrong check bytes): no descriptor.
TEST(FileDescPassing, DataWithoutDescriptor) {
    Pair p;
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(2, p.a->write("xy", 2, 1000));
    int fd = 5;
    EXPECT_EQ(2, p.b->recv_fd(fd, 2000));
    EXPECT_EQ(fd, -1);
}
