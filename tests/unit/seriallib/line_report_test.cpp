// The routines beyond the four, over a real pseudo-terminal: LINEREPORT's
// counts and line clock, DRAINCOM on a moving, a stalled and a hung-up line,
// and READBYTEAT's wait and time stamp. The test plays the device on the
// master side; the library is linked directly (libTALVO.so), libMERIK.so is
// loaded by its path to see that it has the routines too.
#include "seriallib/serialport.h"

#include "tests/support/pty_pair.h"
#include "tests/unit/seriallib/burst_pause.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using relaybench::testing::PtyPair;

constexpr std::int64_t kMs = 1000000;
// Beyond what a test waits for itself: room for a machine busy with other work.
constexpr std::int64_t kSlackNs = 2000 * kMs;

std::int64_t monoNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Nanoseconds a byte takes at 9600 baud: 11 bits (8N2), 10 bits (8N1).
constexpr std::int64_t kByteNs8N2 = 11LL * 1000000000LL / 9600;
constexpr std::int64_t kByteNs8N1 = 10LL * 1000000000LL / 9600;

SerialLineReport lineReport()
{
    SerialLineReport r{};
    r.size = sizeof r;
    EXPECT_EQ(LINEREPORT(&r), 0);
    return r;
}

const std::vector<int> kTick{27, 1, 64, 5, 0, 27, 2, 64, 6, 0, 27, 3, 64, 7, 0, 27, 4, 64, 8, 0};

void send(const std::vector<int>& bytes)
{
    for (int b : bytes)
        EXPECT_EQ(SENDBYTE(static_cast<int16_t>(b)), 0);
}

using seriallibtest::pauseBetweenBursts;

class LineReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("RELAYBENCH_COM1", pty.slavePath().c_str(), 1);
        unsetenv("RELAYBENCH_READ_WAIT_MS");
    }
    void TearDown() override
    {
        ::testing::internal::CaptureStderr();
        CLOSECOM();
        ::testing::internal::GetCapturedStderr();
        unsetenv("RELAYBENCH_COM1");
        unsetenv("RELAYBENCH_READ_WAIT_MS");
    }
    PtyPair pty;
};

TEST(LineReportNoPort, EveryRoutineSaysNoPortAndLeavesTheTimeAlone)
{
    CLOSECOM();
    SerialLineReport r;
    std::memset(&r, 0x5a, sizeof r);
    r.size = sizeof r;
    EXPECT_EQ(LINEREPORT(&r), -1);
    EXPECT_EQ(r.size, sizeof r);
    EXPECT_EQ(r.state, kSerialLineClosed);
    EXPECT_EQ(r.accepted, 0u);
    EXPECT_EQ(r.sent, 0u);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.lineFreeNs, 0);
    EXPECT_EQ(r.losses, 0u);
    EXPECT_EQ(r.returns, 0u);
    EXPECT_EQ(r.changedNs, 0);
    EXPECT_EQ(LINEREPORT(nullptr), -1);
    EXPECT_EQ(DRAINCOM(100), -1);
    std::int64_t at = 42;
    EXPECT_EQ(READBYTEAT(100, &at), -1);
    EXPECT_EQ(at, 42);
}

TEST(LineReportExports, BothLibrariesHaveTheRoutinesAndTheirOwnPort)
{
    void* merik = dlopen(MERIK_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(merik, nullptr) << dlerror();
    for (const char* name : {"LINEREPORT", "DRAINCOM", "READBYTEAT"})
        EXPECT_NE(dlsym(merik, name), nullptr) << name;
    for (const char* name : {"LINEREPORT", "DRAINCOM", "READBYTEAT"})
        EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name << " in TALVO";

    PtyPair pty;
    setenv("RELAYBENCH_COM1", pty.slavePath().c_str(), 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    auto report = reinterpret_cast<decltype(&LINEREPORT)>(dlsym(merik, "LINEREPORT"));
    SerialLineReport r{};
    r.size = sizeof r;
    EXPECT_EQ(report(&r), -1) << "MERIK has a port of its own, and none is open";
    EXPECT_EQ(r.state, kSerialLineClosed);
    EXPECT_EQ(lineReport().state, kSerialLineUp);
    CLOSECOM();
    dlclose(merik);
    unsetenv("RELAYBENCH_COM1");
}

// A tick from an idle line goes to the driver at once: every byte is taken
// and handed over, and the line's clock stands at 20 byte times after the
// first byte went, which lies between the moments before and after the sends.
TEST_F(LineReport, CountsAndLineClockAfterATick)
{
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    const SerialLineReport opened = lineReport();
    EXPECT_EQ(opened.state, kSerialLineUp);
    EXPECT_EQ(opened.accepted, 0u);
    EXPECT_EQ(opened.changedNs, 0);

    const std::int64_t before = monoNs();
    send(kTick);
    const std::int64_t after = monoNs();
    const SerialLineReport r = lineReport();
    EXPECT_EQ(r.accepted, kTick.size());
    EXPECT_EQ(r.sent, kTick.size());
    EXPECT_EQ(r.lost, 0u);
    EXPECT_GE(r.lineFreeNs, before + 20 * kByteNs8N2);
    EXPECT_LE(r.lineFreeNs, after + 20 * kByteNs8N2);
    EXPECT_EQ(r.losses, 0u);
    EXPECT_EQ(r.returns, 0u);
    EXPECT_EQ(r.changedNs, 0);
    EXPECT_EQ(pty.read(), kTick);

    // Out of range and no port: not taken, not counted.
    EXPECT_EQ(SENDBYTE(256), -1);
    EXPECT_EQ(lineReport().accepted, kTick.size());
}

// A burst of 200 bytes is longer than the driver is given at once: the rest
// follows by the line's clock. DRAINCOM returns once all of it has left by
// that clock, not before, and soon after.
TEST_F(LineReport, DrainOnAMovingLineEndsWhenTheClockSaysTheLineIsFree)
{
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    std::vector<int> burst;
    for (int i = 0; i < 200; ++i)
        burst.push_back(i);
    std::vector<int> received;
    std::thread reader([&] { received = pty.read(5000, 300); });
    const std::int64_t before = monoNs();
    send(burst);
    const int16_t drained = DRAINCOM(10000);
    const std::int64_t returned = monoNs();
    const SerialLineReport r = lineReport();
    reader.join();

    EXPECT_EQ(drained, 0);
    EXPECT_EQ(received, burst);
    EXPECT_EQ(r.accepted, 200u);
    EXPECT_EQ(r.sent, 200u);
    EXPECT_EQ(r.lost, 0u);
    EXPECT_GE(r.lineFreeNs, before + 200 * kByteNs8N1) << "faster than the line";
    EXPECT_GE(returned, r.lineFreeNs) << "returned before the line was free";
    EXPECT_LT(returned, r.lineFreeNs + kSlackNs);
}

// A caller that sends a step of four frames every 1.5 ms (the line needs 22.9
// ms for one) on a line that moves: the first SENDBYTE of a step waits for
// the steps before it, never longer than one step's line time, so every step
// reaches the line whole and in order, none is dropped, and the caller ends
// up at the line's pace instead of 15 times faster.
TEST_F(LineReport, ACallerFasterThanAMovingLineWaitsForItAndLosesNothing)
{
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    constexpr int kSteps = 40;
    std::vector<int> expected;
    std::vector<int> received;
    std::thread reader([&] { received = pty.read(20000, 500); });
    const std::int64_t start = monoNs();
    std::int64_t longestFirstByteNs = 0;
    for (int step = 0; step < kSteps; ++step) {
        std::vector<int> tick = kTick;
        for (int card = 0; card < 4; ++card)
            tick[card * 5 + 3] = step; // each step its own relay bytes
        expected.insert(expected.end(), tick.begin(), tick.end());
        const std::int64_t called = monoNs();
        ASSERT_EQ(SENDBYTE(static_cast<int16_t>(tick[0])), 0);
        longestFirstByteNs = std::max(longestFirstByteNs, monoNs() - called);
        send(std::vector<int>(tick.begin() + 1, tick.end()));
        pauseBetweenBursts();
    }
    const std::int64_t sendingNs = monoNs() - start;
    ASSERT_EQ(DRAINCOM(10000), 0);
    const SerialLineReport r = lineReport();
    reader.join();

    EXPECT_EQ(r.lost, 0u);
    EXPECT_EQ(r.sent, r.accepted);
    EXPECT_EQ(received, expected);
    // At the line's pace: all but what the line and the queue may hold at the
    // end (64 + 20 bytes) had left the line by the time the caller was done.
    EXPECT_GE(sendingNs, (kSteps * 20 - 84) * kByteNs8N2) << "ran ahead of the line";
    EXPECT_LT(sendingNs, kSteps * (20 * kByteNs8N2 + 2 * kMs) + kSlackNs);
    EXPECT_GE(longestFirstByteNs, 5 * kMs) << "no step waited for the line";
    EXPECT_LT(longestFirstByteNs, 20 * kByteNs8N2 + kSlackNs / 10)
        << "a step waited longer than one step's line time";
}

// Nobody reads the line: the queue cannot empty, so DRAINCOM gives 1 after
// its time. Once the reader takes everything, the library sends what it
// kept and DRAINCOM gives 0; every byte taken was sent or lost, and what the
// reader got after the filler is exactly what was sent.
TEST_F(LineReport, DrainOnAStalledLineRunsOutThenEndsOnceTheLineMoves)
{
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    const std::size_t filler = pty.stall();
    ASSERT_GT(filler, 0u);
    ::testing::internal::CaptureStderr();
    constexpr int kTicks = 30; // 600 bytes; the queue holds 288
    for (int t = 0; t < kTicks; ++t) {
        send(kTick);
        pauseBetweenBursts();
    }
    const std::int64_t before = monoNs();
    const int16_t stalled = DRAINCOM(200);
    const std::int64_t returned = monoNs();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stalled, 1);
    EXPECT_GE(returned - before, 200 * kMs);
    EXPECT_LT(returned - before, 200 * kMs + kSlackNs);

    const SerialLineReport during = lineReport();
    EXPECT_EQ(during.accepted, kTicks * kTick.size());
    EXPECT_GT(during.lost, 0u) << "the queue was meant to overflow; " << errors;
    EXPECT_LT(during.sent + during.lost, during.accepted) << "the newest bytes still wait";

    std::vector<int> received;
    std::thread reader([&] { received = pty.read(5000, 300); });
    const int16_t moving = DRAINCOM(10000);
    reader.join();
    const SerialLineReport r = lineReport();
    EXPECT_EQ(moving, 0);
    EXPECT_EQ(r.accepted, kTicks * kTick.size());
    EXPECT_EQ(r.sent + r.lost, r.accepted);
    EXPECT_EQ(r.lost % kTick.size(), 0u) << "whole ticks are dropped";
    ASSERT_GE(received.size(), filler);
    EXPECT_EQ(received.size() - filler, r.sent);
}

// The line hangs up under queued bytes: they are lost, the line is gone, and
// the time of the change lies between the hang-up and the read that saw it.
TEST_F(LineReport, HangUpMakesTheLineGoneAndLosesWhatWaited)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "60000", 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    pty.stall();
    send(kTick);
    ::testing::internal::CaptureStderr();
    const std::int64_t before = monoNs();
    pty.hangUp();
    EXPECT_EQ(READBYTE(), -1);
    const std::int64_t after = monoNs();
    ::testing::internal::GetCapturedStderr();

    const SerialLineReport r = lineReport();
    EXPECT_EQ(r.state, kSerialLineGone);
    EXPECT_EQ(r.losses, 1u);
    EXPECT_EQ(r.returns, 0u);
    EXPECT_GE(r.changedNs, before);
    EXPECT_LE(r.changedNs, after);
    EXPECT_EQ(r.accepted, kTick.size());
    EXPECT_EQ(r.sent + r.lost, r.accepted) << "nothing waits on a line that is gone";
    EXPECT_GT(r.lost, 0u);

    EXPECT_EQ(DRAINCOM(100), -1);
    std::int64_t at = 42;
    EXPECT_EQ(READBYTEAT(100, &at), -1);
    EXPECT_EQ(at, 42);
    EXPECT_EQ(SENDBYTE(1), -1);
    EXPECT_EQ(lineReport().accepted, kTick.size()) << "a send to a gone line is not taken";
}

// A caller built against a shorter report gets only what fits.
TEST_F(LineReport, ShortReportIsFilledOnlyAsFarAsItsSize)
{
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,2"), 1);
    send(kTick);
    SerialLineReport r;
    std::memset(&r, 0x5a, sizeof r);
    r.size = offsetof(SerialLineReport, lineFreeNs);
    ASSERT_EQ(LINEREPORT(&r), 0);
    EXPECT_EQ(r.size, offsetof(SerialLineReport, lineFreeNs));
    EXPECT_EQ(r.state, kSerialLineUp);
    EXPECT_EQ(r.lost, 0u);
    std::int64_t untouched;
    std::memset(&untouched, 0x5a, sizeof untouched);
    EXPECT_EQ(r.lineFreeNs, untouched);
    EXPECT_EQ(r.changedNs, untouched);
}

// A connection the server closes while the program only reads: the writer
// thread sees the end and marks the line gone, while READBYTE goes on being
// called on the program's thread. READBYTE gives -1 at once throughout, and
// the line is reported gone. (Under ThreadSanitizer this is also the check
// that the program's thread reads the line's state only under the lock.)
TEST(LineReportConnection, ClosedUnderAReaderIsAwayAndReadsEndAtOnce)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), n), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const std::string name = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    setenv("RELAYBENCH_COM1", name.c_str(), 1);
    setenv("RELAYBENCH_READ_WAIT_MS", "60000", 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(lineReport().state, kSerialLineUp);

    // Nothing listens any more: the library's tries to connect again fail,
    // and the line stays away.
    ::close(listener);
    ::testing::internal::CaptureStderr();
    std::atomic<bool> closed{false};
    std::thread server([&] {
        ::close(peer);
        closed = true;
    });
    // Reads only, as the bridge's tick does between its queries, until the
    // line is reported gone (10 s at most).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int state = kSerialLineUp;
    long reads = 0;
    while (state == kSerialLineUp && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 100; ++i, ++reads)
            EXPECT_EQ(READBYTE(), -1);
        if (closed)
            state = lineReport().state;
    }
    server.join();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, kSerialLineAway) << reads << " reads; " << errors;
    EXPECT_NE(errors.find("line hung up (connection closed or lost); opening it again"),
              std::string::npos)
        << errors;
    EXPECT_EQ(lineReport().losses, 1u);
    EXPECT_EQ(lineReport().returns, 0u);
    EXPECT_EQ(READBYTE(), -1);
    CLOSECOM();
    unsetenv("RELAYBENCH_COM1");
    unsetenv("RELAYBENCH_READ_WAIT_MS");
}

// ---- READBYTEAT -------------------------------------------------------------------

// The kernel's state of a thread of this process: 'S' while it sleeps.
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

struct WaitCase {
    const char* name;
    int waitMs;
    bool byteFirst; // the byte is there before the call
    bool byteWhileWaiting; // the byte comes while the call waits
    int expected;
    std::int64_t leastNs; // the call takes at least this long ...
    std::int64_t mostNs; // ... and less than this
};

void PrintTo(const WaitCase& c, std::ostream* os)
{
    *os << c.name;
}

const WaitCase kWaitCases[] = {
    // The byte reaches the library's side soon after the write, not at once:
    // the call waits for it, but far less than its wait.
    {"byte_there", 5000, true, false, 0xA5, 0, kSlackNs},
    {"nothing_there_no_wait", 0, false, false, -1, 0, kSlackNs},
    {"nothing_comes_within_the_wait", 150, false, false, -1, 150 * kMs, 150 * kMs + kSlackNs},
    {"byte_comes_while_waiting", 10000, false, true, 0xA5, 0, 10000 * kMs},
    {"negative_wait_is_none", -5, false, false, -1, 0, kSlackNs},
};

class ReadByteAt : public LineReport, public ::testing::WithParamInterface<WaitCase> { };

// The time stamp lies between the moment the test wrote the byte and the
// moment the call returned; a byte that came while the call waited was
// written after the call began, so the call waited for it.
TEST_P(ReadByteAt, WaitsAsToldAndStampsTheByteWhenItCame)
{
    const WaitCase& c = GetParam();
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    std::atomic<std::int64_t> written{0};
    if (c.byteFirst) {
        written = monoNs();
        pty.write({0xA5});
    }
    std::atomic<bool> calling{false};
    std::thread module;
    const pid_t caller = static_cast<pid_t>(syscall(SYS_gettid));
    if (c.byteWhileWaiting) {
        module = std::thread([&] {
            while (!calling)
                std::this_thread::yield();
            // Best effort: until the caller sleeps in its wait (2 s at most).
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (threadState(caller) != 'S' && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            written = monoNs();
            pty.write({0xA5});
        });
    }
    std::int64_t at = 42;
    const std::int64_t start = monoNs();
    calling = true;
    const int16_t result = READBYTEAT(c.waitMs, &at);
    const std::int64_t returned = monoNs();
    if (module.joinable())
        module.join();

    EXPECT_EQ(result, c.expected);
    EXPECT_GE(returned - start, c.leastNs);
    EXPECT_LT(returned - start, c.mostNs);
    if (c.expected < 0) {
        EXPECT_EQ(at, 42) << "left alone when no byte came";
        return;
    }
    if (c.byteWhileWaiting) {
        EXPECT_GE(written.load(), start) << "the byte was meant to come during the call";
    }
    EXPECT_GE(at, written.load());
    EXPECT_LE(at, returned);
}

INSTANTIATE_TEST_SUITE_P(Table, ReadByteAt, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A byte READBYTEAT gives ends the answer's wait, as one READBYTE gives does:
// with a read wait of a minute, the READBYTE after it returns at once (ctest's
// timeout catches a wait). Bytes taken in one read keep that read's time.
TEST_F(LineReport, ReadByteAtEndsTheAnswerWaitAndKeepsTheReadsTime)
{
    setenv("RELAYBENCH_READ_WAIT_MS", "60000", 1);
    ASSERT_EQ(OPENCOM("COM1:9600,N,8,1"), 1);
    const std::int64_t before = monoNs();
    pty.write({7, 8});
    SENDBYTE(32);
    std::int64_t first = 0, second = 0;
    EXPECT_EQ(READBYTEAT(1000, &first), 7);
    EXPECT_EQ(READBYTEAT(0, &second), 8);
    // The pty may hand the two bytes over in one read or in two: each keeps
    // the time of the read that took it.
    EXPECT_GE(first, before);
    EXPECT_GE(second, first);
    EXPECT_LE(second, monoNs());
    // The answer came, so no read waits for one any more (the read wait is
    // a minute).
    const std::int64_t asked = monoNs();
    EXPECT_EQ(READBYTE(), -1);
    EXPECT_LT(monoNs() - asked, kSlackNs) << "READBYTE still waited for an answer";
    EXPECT_EQ(pty.read(), (std::vector<int>{32}));
}

} // namespace
