// The serial library on a driver that counts the bytes it still holds, as a
// UART or USB serial adapter does (TIOCOUTQ). A pseudo-terminal always counts
// 0, so this test answers TIOCOUTQ itself: it defines ioctl(), which the
// library (linked to this program) calls before the C library's; every other
// request goes on to the kernel. The line itself is a pseudo-terminal.
#include "seriallib/serialport.h"

#include "tests/support/pty_pair.h"

#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<int> g_counted{-1}; // what TIOCOUTQ says; -1: ask the kernel
std::atomic<int> g_countQuestions{0};

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (request == TIOCOUTQ && g_counted >= 0) {
        ++g_countQuestions;
        *static_cast<int*>(argument) = g_counted;
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace {

using relaybench::testing::PtyPair;

const std::vector<int> kTick{27, 1, 64, 5, 0, 27, 2, 64, 6, 0, 27, 3, 64, 7, 0, 27, 4, 64, 8, 0};

class DriverCount : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_counted = -1;
        setenv("RELAYBENCH_COM1", pty.slavePath().c_str(), 1);
        ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    }
    void TearDown() override
    {
        g_counted = -1;
        CLOSECOM();
        unsetenv("RELAYBENCH_COM1");
    }
    static void send(const std::vector<int>& bytes)
    {
        for (int b : bytes)
            SENDBYTE(static_cast<int16_t>(b));
    }
    PtyPair pty;
};

// A driver that says it still holds a second of line time (a line that
// stopped, unseen by the clock): the library hands it nothing more until the
// count falls, then the tick goes out whole without another call.
TEST_F(DriverCount, ADriverHoldingMuchGetsNoMoreUntilItDrains)
{
    g_counted = 872;
    send(kTick);
    EXPECT_TRUE(pty.read(300, 50).empty()) << "handed over while the driver held 1 s";
    EXPECT_GT(g_countQuestions.load(), 0);
    g_counted = 0;
    EXPECT_EQ(pty.read(2000, 100), kTick);
}

// A driver holding less than the library's margin (24 bytes) is no reason to wait.
// A line that stopped (the driver holds a second of line time and never
// less) makes nobody wait: ticks every 1.5 ms come back at once, and the
// queue keeps the newest and drops old ones whole, as it always did.
TEST_F(DriverCount, ALineThatStoppedNeverHoldsTheCallerBack)
{
    g_counted = 872;
    std::int64_t longestNs = 0;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 30; ++i) {
        const auto called = std::chrono::steady_clock::now();
        send(kTick);
        longestNs = std::max<std::int64_t>(longestNs,
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now() - called)
                                               .count());
        std::this_thread::sleep_for(std::chrono::microseconds(1500));
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    SerialLineReport r{};
    r.size = sizeof r;
    ASSERT_EQ(LINEREPORT(&r), 0);
    EXPECT_LT(longestNs, 5000000) << "a tick waited for a line that stopped";
    EXPECT_GT(r.lost, 0u) << "the queue kept 30 ticks it cannot hold";
    EXPECT_EQ(r.lost % 20, 0u) << "ticks dropped in part";
    EXPECT_NE(said.find("dropping the oldest bursts whole"), std::string::npos) << said;
}

TEST_F(DriverCount, ADriverHoldingLittleTakesTheTickAtOnce)
{
    g_counted = 10;
    send(kTick);
    EXPECT_EQ(pty.read(2000, 100), kTick);
}

// At close, a driver that still counts bytes is stuck: the close says how many
// were not sent (the tick still queued, and what the driver holds) and returns.
TEST_F(DriverCount, CloseOnADriverThatKeepsItsBytesReportsThem)
{
    g_counted = 500;
    send(kTick);
    ::testing::internal::CaptureStderr();
    CLOSECOM();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("closed on a stuck line: 520 bytes not sent"), std::string::npos)
        << errors;
}

} // namespace
