// Standard output that nobody reads: writing never waits, whole lines are
// kept up to the bound and dropped beyond it, and all of it goes out once the
// reader comes back.

#include "benchsim/simcore/event_output.h"
#include "benchsim/simcore/output_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace benchsim {
namespace {

class UnreadPipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(pipe(fds), 0); // blocking, as a shell gives it
    }
    void TearDown() override
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // Everything the pipe holds now.
    std::string drainPipe()
    {
        std::string out;
        const int flags = fcntl(fds[0], F_GETFL);
        fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        fcntl(fds[0], F_SETFL, flags);
        return out;
    }
    int fds[2] = {-1, -1};
};

TEST_F(UnreadPipe, PutNeverWaitsAndKeepsWholeLinesUpToTheBound)
{
    OutputChannel channel(fds[1]);
    const std::string line = std::string(99, 'x') + '\n';
    const auto start = std::chrono::steady_clock::now();
    int taken = 0;
    int refused = 0;
    for (int i = 0; i < 5000; ++i) // 500 kB, several times what pipe and bound hold
        channel.put(line) ? ++taken : ++refused;
    // Had a put blocked, this test would hang here instead.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_GT(refused, 0);
    EXPECT_TRUE(channel.wantsWrite());
    // A pipe holds 64 KiB; beyond that only the bound is kept.
    EXPECT_LE(static_cast<std::size_t>(taken) * line.size(),
              OutputChannel::kMaxPending + 256 * 1024);

    // The shared description stays blocking: only our own one is not.
    EXPECT_EQ(fcntl(fds[1], F_GETFL) & O_NONBLOCK, 0);

    // The reader comes back: everything taken arrives, in whole lines.
    std::string got;
    for (int round = 0; round < 100 && channel.wantsWrite(); ++round) {
        got += drainPipe();
        channel.writable();
    }
    got += drainPipe();
    EXPECT_FALSE(channel.wantsWrite());
    EXPECT_EQ(got.size(), static_cast<std::size_t>(taken) * line.size());
    EXPECT_EQ(got.find_first_not_of(line), std::string::npos);
}

TEST_F(UnreadPipe, ReaderGoneIsNoError)
{
    std::signal(SIGPIPE, SIG_IGN); // as benchsim has it
    OutputChannel channel(fds[1]);
    close(fds[0]);
    fds[0] = -1;
    EXPECT_TRUE(channel.put("0.000 L1 hangup\n"));
    EXPECT_FALSE(channel.wantsWrite());
}

TEST_F(UnreadPipe, EventOutputCountsDroppedLinesAndSaysSoOnceLinesFitAgain)
{
    long dropped = 0;
    {
        EventOutput output(fds[1], false, "");
        int t = 0;
        while (output.dropped() < 3 && t < 100000)
            output(SimEvent{TimeNs{t++} * 1000, 1, "sent", {"27"}});
        ASSERT_EQ(output.dropped(), 3) << "the pipe and the bound never filled";
        dropped = output.dropped();
        // Make room, then one more event.
        std::string got = drainPipe();
        for (int round = 0; round < 100 && output.wantsWrite(); ++round) {
            output.writable();
            got += drainPipe();
        }
        output(SimEvent{999'000'000, 2, "event", {"129"}});
        got += drainPipe();
        std::istringstream lines(got);
        std::string last, beforeLast;
        for (std::string l; std::getline(lines, l);) {
            beforeLast = last;
            last = l;
        }
        EXPECT_EQ(beforeLast, "999.000 L1 dropped " + std::to_string(dropped));
        EXPECT_EQ(last, "999.000 L2 event 129");
    }
}

TEST(OutputChannel, RegularFileGetsEveryLine)
{
    const std::string path = testing::TempDir() + "benchsim_output_" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    {
        OutputChannel channel(fd);
        for (int i = 0; i < 3000; ++i)
            EXPECT_TRUE(channel.put(std::string(99, 'y') + '\n'));
        EXPECT_FALSE(channel.wantsWrite());
    }
    EXPECT_EQ(lseek(fd, 0, SEEK_END), 300000);
    close(fd);
    unlink(path.c_str());
}

} // namespace
} // namespace benchsim
