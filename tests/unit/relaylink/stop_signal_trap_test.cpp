// The one way every program takes SIGINT, SIGTERM and SIGHUP: the first one is
// remembered and wakes a descriptor, the process goes on, and the handling from
// before comes back when the trap goes.

#include "relaylink/stop_signal_trap.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

using relaylink::StopSignalTrap;

namespace {

struct SignalCase {
    std::string name;
    int signal;
    int other; // a second stop signal, sent after the first
};

void PrintTo(const SignalCase& c, std::ostream* os)
{
    *os << c.name;
}

// True when fd is readable within timeoutMs. A signal ends a poll early
// (EINTR), as it does a program's loop, which then looks again.
bool readable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) { }
    return n == 1 && (p.revents & POLLIN);
}

class StopSignalTrapBySignal : public ::testing::TestWithParam<SignalCase> { };

// raise() runs the handler before it returns, so every check below is on a
// state that is already reached: nothing waits.
TEST_P(StopSignalTrapBySignal, FirstSignalIsKeptAndWakesTheDescriptor)
{
    const SignalCase& c = GetParam();
    StopSignalTrap trap;
    EXPECT_EQ(StopSignalTrap::received(), 0);
    EXPECT_FALSE(StopSignalTrap::requested());
    EXPECT_FALSE(readable(trap.wakeFd(), 0));

    ASSERT_EQ(std::raise(c.signal), 0); // the process is still here
    EXPECT_EQ(StopSignalTrap::received(), c.signal);
    EXPECT_TRUE(StopSignalTrap::requested());
    EXPECT_TRUE(readable(trap.wakeFd(), 0));

    // A later stop signal wakes again but does not replace the first.
    EXPECT_TRUE(trap.drainWake());
    EXPECT_FALSE(trap.drainWake());
    ASSERT_EQ(std::raise(c.other), 0);
    EXPECT_EQ(StopSignalTrap::received(), c.signal);
    EXPECT_TRUE(readable(trap.wakeFd(), 0));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, StopSignalTrapBySignal,
                         ::testing::Values(SignalCase{"SIGINT", SIGINT, SIGTERM},
                                           SignalCase{"SIGTERM", SIGTERM, SIGHUP},
                                           SignalCase{"SIGHUP", SIGHUP, SIGINT}),
                         [](const auto& info) { return info.param.name; });

TEST(StopSignalTrap, ANewTrapStartsWithNothingReceived)
{
    {
        StopSignalTrap trap;
        std::raise(SIGTERM);
        ASSERT_EQ(StopSignalTrap::received(), SIGTERM);
    }
    EXPECT_EQ(StopSignalTrap::received(), SIGTERM) << "kept after the trap is gone";
    StopSignalTrap again;
    EXPECT_EQ(StopSignalTrap::received(), 0);
    EXPECT_FALSE(readable(again.wakeFd(), 0));
}

TEST(StopSignalTrap, OnlyOneAtATime)
{
    StopSignalTrap trap;
    EXPECT_THROW(StopSignalTrap second, std::runtime_error);
    // The refused one took nothing from the first.
    std::raise(SIGINT);
    EXPECT_EQ(StopSignalTrap::received(), SIGINT);
    EXPECT_TRUE(readable(trap.wakeFd(), 0));
}

std::atomic<int> g_earlierHandlerCalls{0};

void earlierHandler(int)
{
    ++g_earlierHandlerCalls;
}

TEST(StopSignalTrap, TheEarlierHandlingComesBack)
{
    struct sigaction mine = {};
    mine.sa_handler = earlierHandler;
    sigemptyset(&mine.sa_mask);
    struct sigaction before[3] = {};
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(::sigaction(signals[i], &mine, &before[i]), 0);

    g_earlierHandlerCalls = 0;
    {
        StopSignalTrap trap;
        std::raise(SIGHUP);
        EXPECT_EQ(g_earlierHandlerCalls, 0) << "the trap takes the signal while it exists";
    }
    for (int s : signals)
        std::raise(s);
    EXPECT_EQ(g_earlierHandlerCalls, 3);

    for (int i = 0; i < 3; ++i)
        ::sigaction(signals[i], &before[i], nullptr);
}

// Work inside a hold is never cut into: the signal is taken when the hold ends.
TEST(StopSignalTrap, AHoldDefersTheSignalToItsEnd)
{
    StopSignalTrap trap;
    {
        const StopSignalTrap::Hold hold;
        std::raise(SIGTERM); // blocked in this thread: pending
        EXPECT_EQ(StopSignalTrap::received(), 0);
        EXPECT_FALSE(readable(trap.wakeFd(), 0));
    }
    EXPECT_EQ(StopSignalTrap::received(), SIGTERM);
    EXPECT_TRUE(readable(trap.wakeFd(), 0));
}

// A program waiting in poll for its next step (benchsim's loop, a socket
// notifier) is woken by a signal sent from elsewhere: here another thread
// sends it to the waiting one.
TEST(StopSignalTrap, WakesAWaitingPoll)
{
    StopSignalTrap trap;
    const pthread_t waiter = ::pthread_self();
    std::thread sender([waiter] { ::pthread_kill(waiter, SIGTERM); });
    // Far longer than the signal takes; a trap that never wakes fails here
    // instead of hanging.
    EXPECT_TRUE(readable(trap.wakeFd(), 30000));
    sender.join();
    EXPECT_EQ(StopSignalTrap::received(), SIGTERM);
}

} // namespace
