// benchsim as a line under faults, with our serial library (loaded by bare
// name, as the programs do) on the slave: standard output that nobody reads,
// bytes for a closed port, a command line too long to run, --stay, an adapter
// pulled out and plugged in again, and each fault of the input module.

#include "tests/support/benchsim_process.h"
#include "tests/support/read_within.h"
#include "tests/e2e/benchsim/path_exists.h"
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::readWithin;
using relaybench::testing::SimEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Asks for the state until it comes. After a flood of commands the answer can
// be one of the output lines benchsim drops whole while its reader lags behind
// (its output never blocks the simulation), so one question is not enough on
// a busy machine; the 30 s bound only catches a simulator that stopped.
bool settled(BenchsimProcess& sim)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        sim.command("state");
        if (sim.waitFor(eventIs("state"), 1s))
            return true;
    }
    return false;
}

using benchsimtest::exists;

std::string tempName(const std::string& what)
{
    return testing::TempDir() + "benchsim_" + what + '_' + std::to_string(getpid());
}

// benchsim started by hand: commands through a pipe, standard output into a
// pipe that the test reads only when it chooses to.
class UnreadOutputTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        unlink(m_link.c_str());
        int in[2], out[2];
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(relaybench::testing::benchsimPath(), "benchsim", "--link", m_link.c_str(),
                  "--record", m_record.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
        // Commands must never hang the test, whatever benchsim does.
        fcntl(m_in, F_SETFL, O_NONBLOCK);
        const auto deadline = Clock::now() + 10s;
        while (!exists(m_link) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(exists(m_link)) << "benchsim did not start";
        setenv("RELAYBENCH_COM1", m_link.c_str(), 1);
    }
    void TearDown() override
    {
        if (m_pid > 0 && !m_status) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_in);
        close(m_out);
        unlink(m_record.c_str());
    }
    // Writes commands within 5 s; false when benchsim would not take them.
    bool command(const std::string& text)
    {
        const std::string data = text + '\n';
        std::size_t done = 0;
        const auto deadline = Clock::now() + 5s;
        while (done < data.size()) {
            const ssize_t n = write(m_in, data.data() + done, data.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            else if (Clock::now() > deadline)
                return false;
            else
                std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // More event lines than the pipe and benchsim's own bound can hold, then
    // waits until the pipe is full.
    void flood()
    {
        std::string send = "send";
        for (int i = 0; i < 200; ++i)
            send += " 27";
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(command(send)) << "benchsim stopped taking commands";
        // Every event is in the record file: once all 20000 are there, the
        // flood is over.
        ASSERT_TRUE(recorded(20000)) << "benchsim stopped handling commands";
        // A pipe holds 64 KiB; whole lines leave the last bit of a page unused.
        const int full = 65536 - 4096;
        const auto deadline = Clock::now() + 10s;
        int queued = 0;
        while (Clock::now() < deadline && ioctl(m_out, FIONREAD, &queued) == 0 && queued < full)
            std::this_thread::sleep_for(10ms);
        ASSERT_GE(queued, full) << "standard output never filled";
    }
    // Waits up to 10 s for the record file to hold `events` rows.
    bool recorded(long events)
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            std::ifstream in(m_record);
            const long rows = std::count(std::istreambuf_iterator<char>(in),
                                         std::istreambuf_iterator<char>(), '\n');
            if (rows - 1 >= events) // the header is a row too
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::optional<int> waitForExit(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    // Reads standard output until a line holds `until`, or, with `until`
    // empty, until nothing came for 300 ms (10 s at most either way).
    void readInto(std::vector<std::string>& lines, const std::string& until)
    {
        std::string pending;
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            pollfd p{m_out, POLLIN, 0};
            if (poll(&p, 1, until.empty() ? 300 : 100) != 1) {
                if (until.empty())
                    return;
                continue;
            }
            char buffer[65536];
            const ssize_t n = read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                lines.push_back(pending.substr(0, end));
                pending.erase(0, end + 1);
                if (!until.empty() && lines.back().find(until) != std::string::npos)
                    return;
            }
        }
    }

    std::string m_link = tempName("unread_link");
    std::string m_record = tempName("unread_record") + ".csv";
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::optional<int> m_status;
};

TEST_F(UnreadOutputTest, LineGoesOnAndTermEndsIt)
{
    flood();
    // The simulated hardware still works for a program on the line.
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    ASSERT_TRUE(command("on 1"));
    EXPECT_EQ(readWithin(merik, 5s), 129);
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), 1);
    merik.CLOSECOM();

    kill(m_pid, SIGTERM);
    EXPECT_EQ(waitForExit(5s), std::optional<int>(0));
    EXPECT_FALSE(exists(m_link));
}

TEST_F(UnreadOutputTest, ReaderBackFindsWholeLinesAndTheDroppedCount)
{
    flood();
    // Read all that waits, so that the next line fits again.
    std::vector<std::string> lines;
    readInto(lines, "");
    ASSERT_TRUE(command("state"));
    readInto(lines, " state ");
    ASSERT_FALSE(lines.empty());
    ASSERT_NE(lines.back().find(" L1 state cards"), std::string::npos) << lines.back();
    long dropped = 0;
    for (const std::string& line : lines) {
        const auto e = relaybench::testing::parseSimEvent(line);
        if (line == "ready" || line.rfind("line 1 ", 0) == 0)
            continue;
        ASSERT_TRUE(e) << "not a whole event line: " << line;
        if (e->kind == "dropped")
            dropped += std::stol(e->args.at(0));
        else
            EXPECT_TRUE(e->kind == "sent" || e->kind == "state") << line;
    }
    // 20000 bytes were sent, one line each; what is missing was counted.
    const long sentLines = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find(" L1 sent 27") != std::string::npos;
    });
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(sentLines + dropped, 20000);
}

TEST(ClosedPort, BytesSentWhileNoProgramListensAreLost)
{
    BenchsimProcess sim;
    std::string send = "send";
    for (int i = 0; i < 1000; ++i)
        send += " 200";
    for (int i = 0; i < 40; ++i) // 40 kB: more than the pty holds
        sim.command(send);
    ASSERT_TRUE(settled(sim));

    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    EXPECT_TRUE(sim.waitFor(eventIs("opened"), 5s));
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), 0) << "a stale 200 was read as the answer";
    EXPECT_EQ(merik.READBYTE(), -1);
    merik.CLOSECOM();
    EXPECT_TRUE(sim.waitFor(eventIs("closed"), 5s));
}

TEST(CommandLine, OverLongLineIsRefusedWhole)
{
    BenchsimProcess sim;
    std::string send = "send";
    for (int i = 0; i < 5000; ++i)
        send += " 1";
    sim.command(send);
    sim.command("send 7");
    ASSERT_TRUE(sim.waitFor(eventIs("sent", {"7"}), 5s));
    std::vector<std::string> kinds;
    for (const auto& e : sim.events())
        kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<std::string>{"bad", "sent"}))
        << "nothing of the long line may run";
    EXPECT_NE(sim.events().front().raw.find("command line of 10004 characters refused"),
              std::string::npos)
        << sim.events().front().raw;
}

TEST(Stay, KeepsServingTheLineAfterEndOfInput)
{
    const std::string link = tempName("stay_link");
    BenchsimProcess sim({"--stay", "--link", link});
    sim.command("on 3");
    ASSERT_TRUE(settled(sim));
    sim.closeInput();
    EXPECT_FALSE(sim.waitForExit(300ms)) << "end of input must not end benchsim --stay";

    setenv("RELAYBENCH_COM1", link.c_str(), 1);
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), 4);
    merik.CLOSECOM();

    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.waitForExit(5s), std::optional<int>(0));
    EXPECT_FALSE(exists(link));
}

TEST(HangupAndPlug, ProgramOpensThePortAgainAfterPlug)
{
    const std::string link = tempName("plug_link");
    BenchsimProcess sim({"--link", link});
    setenv("RELAYBENCH_COM1", link.c_str(), 1);
    relaylink::LibraryBinding merik("MERIK");
    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    sim.command("on 1");
    ASSERT_EQ(readWithin(merik, 5s), 129);

    sim.command("plug");
    EXPECT_TRUE(
        sim.waitFor(eventIs("bad", {"plug", "(the", "line", "is", "not", "hung", "up)"}), 5s));

    sim.command("hangup");
    ASSERT_TRUE(sim.waitFor(eventIs("hangup"), 5s));
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), -1);
    merik.CLOSECOM();
    EXPECT_EQ(merik.OPENCOM("COM1:9600,N,8,1"), 0) << "the pulled adapter's device is gone";

    sim.command("plug");
    const auto plugged = sim.waitFor(eventIs("plug"), 5s);
    ASSERT_TRUE(plugged);
    ASSERT_EQ(plugged->args.size(), 1u);
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), plugged->args[0]);

    ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
    sim.command("on 2");
    EXPECT_EQ(readWithin(merik, 5s), 130);
    merik.SENDBYTE(32);
    EXPECT_EQ(merik.READBYTE(), 3) << "the module kept its inputs across the plug";
    sim.command("state");
    const auto state = sim.waitFor(eventIs("state"), 5s);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->args.back(), "8N1");
    merik.CLOSECOM();
}

// Each fault of the input module, seen through the library as the bridge
// uses it: one query byte, then READBYTE at once.
class ModuleFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
        ASSERT_NE(merik.OPENCOM("COM1:9600,N,8,1"), 0);
        // Inputs 1, 9 and 25 on, the event bytes taken.
        std::string inputs(30, '0');
        inputs[0] = inputs[8] = inputs[24] = '1';
        sim.command("inputs " + inputs);
        for (int i = 0; i < 3; ++i)
            ASSERT_GE(readWithin(merik, 5s), 0);
    }
    void TearDown() override { merik.CLOSECOM(); }
    int ask(int query)
    {
        merik.SENDBYTE(query);
        return merik.READBYTE();
    }

    BenchsimProcess sim;
    relaylink::LibraryBinding merik{"MERIK"};
};

TEST_F(ModuleFaultTest, LateAnswerMissesTheReadWaitAndComesAfter)
{
    sim.command("fault late 400"); // the library waits 100 ms
    ASSERT_TRUE(settled(sim));
    EXPECT_EQ(ask(32), -1);
    EXPECT_EQ(readWithin(merik, 5s), 1) << "the answer comes late, not never";
    sim.command("fault late 0");
    ASSERT_TRUE(settled(sim));
    EXPECT_EQ(ask(33), 1);
}

TEST_F(ModuleFaultTest, DoubledAnswerLeavesASecondByte)
{
    sim.command("fault double on");
    ASSERT_TRUE(settled(sim));
    EXPECT_EQ(ask(33), 1);
    EXPECT_EQ(readWithin(merik, 5s), 1);
    EXPECT_EQ(readWithin(merik, 200ms), -1) << "twice, not more";
    sim.command("fault double off");
    ASSERT_TRUE(settled(sim));
    EXPECT_EQ(ask(33), 1);
    EXPECT_EQ(readWithin(merik, 200ms), -1);
}

TEST_F(ModuleFaultTest, HighBitsSetOnGroupThreeOnly)
{
    sim.command("fault highbits on");
    ASSERT_TRUE(settled(sim));
    EXPECT_EQ(ask(35), 193);
    EXPECT_EQ(ask(32), 1);
    sim.command("fault clear");
    ASSERT_TRUE(settled(sim));
    EXPECT_EQ(ask(35), 1);
}

TEST_F(ModuleFaultTest, InFrameModuleAnswersQueryBytesInsideAFrame)
{
    relaylink::Relaisout(merik, 1, 33); // relay byte 33 is the query byte of group 1
    EXPECT_EQ(readWithin(merik, 200ms), -1) << "by default a frame's bytes are data";
    sim.command("fault inframe on");
    ASSERT_TRUE(settled(sim));
    relaylink::Relaisout(merik, 2, 33);
    EXPECT_EQ(merik.READBYTE(), 1) << "answered as if it were a query";
    EXPECT_TRUE(sim.waitFor(eventIs("card", {"2", "0", "33"}), 5s))
        << "the card still takes its frame";
}

TEST_F(ModuleFaultTest, StallHoldsTheProgramsBytesUntilDrain)
{
    sim.command("fault stall");
    ASSERT_TRUE(sim.waitFor(eventIs("stall"), 5s));
    relaylink::Relaisout(merik, 3, 5);
    sim.command("state");
    const auto held = sim.waitFor(eventIs("state"), 5s);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->args[3], "0") << "card 3 got its frame during the stall";
    sim.command("drain");
    EXPECT_TRUE(sim.waitFor(eventIs("card", {"3", "0", "5"}), 5s));
}

TEST_F(ModuleFaultTest, TimedStallEndsByItself)
{
    sim.command("fault stall 300");
    const auto stalled = sim.waitFor(eventIs("stall", {"300"}), 5s);
    ASSERT_TRUE(stalled);
    relaylink::Relaisout(merik, 4, 6);
    const auto drained = sim.waitFor(eventIs("drain"), 5s);
    ASSERT_TRUE(drained);
    const auto frame = sim.waitFor(eventIs("frame", {"4", "6"}), 5s);
    ASSERT_TRUE(frame);
    // The stall ends when its 300 ms are over, not before; a busy machine may
    // wake benchsim late, but not by a second (a stall taken as 3 s would be).
    EXPECT_GE(drained->timeMs - stalled->timeMs, 300.0);
    EXPECT_LT(drained->timeMs - stalled->timeMs, 1300.0);
    // The frame waited in the pty and is taken in the same turn as the drain.
    EXPECT_GE(frame->timeMs, drained->timeMs);
    EXPECT_LE(frame->timeMs - drained->timeMs, 100.0);
}

} // namespace
