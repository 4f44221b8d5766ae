// A line that hangs up while the program holds its port open, played by the
// bench simulator (`hangup`, `plug`) or by a server that goes away: the
// library opens it again by itself where the name allows, with a fresh queue,
// and reports the loss and the return; where it may not, the line stays gone.
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"
#include "seriallib/serialport.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::SimEvent;
using Clock = std::chrono::steady_clock;

// Standard error of this process, read as it comes, so a test can wait for a
// line the library writes from its own thread.
class StderrTap {
public:
    StderrTap()
    {
        if (pipe(m_pipe) != 0)
            throw std::runtime_error("pipe");
        fflush(stderr);
        m_saved = dup(2);
        dup2(m_pipe[1], 2);
        m_reader = std::thread([this] {
            char buffer[512];
            for (;;) {
                const ssize_t n = ::read(m_pipe[0], buffer, sizeof buffer);
                if (n <= 0)
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_text.append(buffer, static_cast<std::size_t>(n));
                m_changed.notify_all();
            }
        });
    }
    ~StderrTap()
    {
        fflush(stderr);
        dup2(m_saved, 2);
        ::close(m_saved);
        ::close(m_pipe[1]);
        m_reader.join();
        ::close(m_pipe[0]);
    }
    StderrTap(const StderrTap&) = delete;
    StderrTap& operator=(const StderrTap&) = delete;

    bool waitFor(const std::string& part, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout,
                                  [&] { return m_text.find(part) != std::string::npos; });
    }
    std::string text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }
    // How often part was written, counted once it has come through the pipe:
    // the reader thread takes what the library wrote a little later, so a
    // message written before the state it goes with was seen may not be in
    // the text yet. 0 when it did not come within 5 s.
    int count(const std::string& part)
    {
        waitFor(part, std::chrono::seconds(5));
        const std::string all = text();
        int n = 0;
        for (auto at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            ++n;
        return n;
    }

private:
    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

// A folder of its own under /tmp, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        char name[] = "/tmp/relaybench-return-XXXXXX";
        if (!mkdtemp(name))
            throw std::runtime_error("mkdtemp");
        m_path = name;
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

auto frameIs(int card, int relays)
{
    return eventIs("frame", {std::to_string(card), std::to_string(relays)});
}

void sendTick(relaylink::SerialLine& port, int relays)
{
    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(port, card, relays);
}

class LineReturn : public ::testing::Test {
protected:
    void SetUp() override
    {
        unsetenv("RELAYBENCH_RECONNECT");
        unsetenv("RELAYBENCH_TRACE");
    }
    void TearDown() override
    {
        talvo.CLOSECOM();
        unsetenv("RELAYBENCH_COM1");
        unsetenv("RELAYBENCH_RECONNECT");
        unsetenv("RELAYBENCH_TRACE");
    }

    SerialLineReport report()
    {
        const auto r = talvo.LINEREPORT();
        if (!r)
            throw std::runtime_error("the library has no LINEREPORT");
        return *r;
    }
    // Waits until the line's report satisfies done; the last report.
    template <class Done>
    SerialLineReport waitForReport(Done done, std::chrono::milliseconds timeout = 10s)
    {
        const auto until = Clock::now() + timeout;
        SerialLineReport r = report();
        while (!done(r) && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
            r = report();
        }
        return r;
    }
    // Hangs line 1 up and lets the library see it (a device hang-up is seen
    // at the next send or read).
    void hangUp()
    {
        sim.command("hangup");
        ASSERT_TRUE(sim.waitFor(eventIs("hangup"), 5s));
        talvo.SENDBYTE(0);
        talvo.READBYTE();
    }

    TempFolder folder;
    const std::string link = folder / "bench1";
    BenchsimProcess sim{{"--link", link}};
    relaylink::LibraryBinding talvo{"TALVO"};
};

// Through a link that follows the adapter: a hang-up, then the adapter is
// plugged in again on a new pseudo-terminal. The line comes back by itself;
// the burst that waited in the queue at the hang-up never reaches the cards,
// the next tick does; the loss and the return are one line each and in the
// trace, which benchsim decodes.
TEST_F(LineReturn, ThroughALinkTheLineComesBackWithAFreshQueue)
{
    const std::string trace = folder / "line.trace";
    setenv("RELAYBENCH_TRACE", trace.c_str(), 1);
    setenv("RELAYBENCH_COM1", link.c_str(), 1);
    // 1200 baud: three ticks (60 bytes) take half a second to leave, so most
    // of them still wait in the library's queue when the line goes.
    ASSERT_EQ(talvo.OPENCOM("COM1:1200,N,8,2"), 1);
    sendTick(talvo, 1);
    ASSERT_TRUE(sim.waitFor(frameIs(4, 1), 5s));

    StderrTap errors;
    for (int i = 0; i < 3; ++i)
        sendTick(talvo, 77);
    sim.command("hangup");
    ASSERT_TRUE(sim.waitFor(eventIs("hangup"), 5s));
    SerialLineReport r = waitForReport([](const SerialLineReport& x) { return x.losses > 0; });
    ASSERT_EQ(r.state, kSerialLineAway) << errors.text();
    EXPECT_EQ(r.losses, 1u);
    ASSERT_GT(r.lost, 0u) << "nothing waited in the queue: the test shows nothing";
    EXPECT_EQ(r.accepted, r.sent + r.lost) << "the queue is empty while away";
    talvo.SENDBYTE(0x55);
    EXPECT_EQ(report().accepted, r.accepted) << "nothing is taken while away";
    EXPECT_EQ(talvo.DRAINCOM(0), -1);

    sim.consumeAll();
    sim.command("plug");
    ASSERT_TRUE(sim.waitFor(eventIs("plug"), 5s));
    r = waitForReport([](const SerialLineReport& x) { return x.state == kSerialLineUp; });
    ASSERT_EQ(r.state, kSerialLineUp) << errors.text();
    EXPECT_EQ(r.returns, 1u);
    EXPECT_GT(r.changedNs, 0);
    sendTick(talvo, 99);
    ASSERT_TRUE(sim.waitFor(frameIs(4, 99), 5s));
    bool plugged = false;
    for (const SimEvent& e : sim.events()) {
        plugged = plugged || e.kind == "plug";
        if (plugged && e.kind == "frame") {
            EXPECT_EQ(e.args.at(1), "99") << "a frame from before the hang-up came after it";
        }
    }
    EXPECT_EQ(errors.count(": line hung up (device gone?); opening it again as it comes back\n"), 1)
        << errors.text();
    EXPECT_EQ(errors.count(": line back after "), 1) << errors.text();

    talvo.CLOSECOM();
    std::string text;
    for (const auto until = Clock::now() + 5s;
         text.find(" close") == std::string::npos && Clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    const auto decoded
        = relaybench::testing::runProgram(relaybench::testing::benchsimPath(), {"--decode", trace});
    EXPECT_EQ(decoded.status, 0) << decoded.errors;
    const auto hangup = decoded.output.find(" COM1 hang-up\n");
    const auto back = decoded.output.find(" COM1 back on " + link + " after ");
    ASSERT_NE(hangup, std::string::npos) << decoded.output;
    ASSERT_NE(back, std::string::npos) << decoded.output;
    EXPECT_LT(hangup, back);
    EXPECT_LT(back, decoded.output.find("frame card 4 relay byte 99"));
}

// A bare kernel node: the simulator's plug gives a new pseudo-terminal, and
// the old node may go to another device, so the line is never opened again.
TEST_F(LineReturn, BareNodeIsNeverOpenedAgain)
{
    setenv("RELAYBENCH_COM1", sim.slavePath().c_str(), 1);
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    ASSERT_TRUE(sim.waitFor(eventIs("opened"), 5s));
    StderrTap errors;
    hangUp();
    SerialLineReport r = waitForReport([](const SerialLineReport& x) { return x.losses > 0; });
    EXPECT_EQ(r.state, kSerialLineGone);
    EXPECT_TRUE(errors.waitFor("; not opened again: a bare device name", 5s)) << errors.text();

    sim.command("plug");
    ASSERT_TRUE(sim.waitFor(eventIs("plug"), 5s));
    EXPECT_TRUE(sim.quietFor(eventIs("opened"), 1500ms, 5s)) << "the new node was opened";
    r = report();
    EXPECT_EQ(r.state, kSerialLineGone);
    EXPECT_EQ(r.returns, 0u);
}

// RELAYBENCH_RECONNECT=0: the line stays gone as it did before, even through
// a link.
TEST_F(LineReturn, ReconnectOffLeavesTheLineGone)
{
    setenv("RELAYBENCH_RECONNECT", "0", 1);
    setenv("RELAYBENCH_COM1", link.c_str(), 1);
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    StderrTap errors;
    hangUp();
    SerialLineReport r = waitForReport([](const SerialLineReport& x) { return x.losses > 0; });
    EXPECT_EQ(r.state, kSerialLineGone);
    sim.command("plug");
    ASSERT_TRUE(sim.waitFor(eventIs("plug"), 5s));
    EXPECT_TRUE(sim.quietFor(eventIs("opened"), 1500ms, 5s)) << "the line was opened again";
    EXPECT_EQ(report().returns, 0u);
    EXPECT_NE(errors.text().find(": line hung up (device gone?)\n"), std::string::npos)
        << errors.text();
}

// A link of the test's own: the line comes back held by another program,
// which the library says once however often it tries; it returns once the
// other program lets go.
TEST_F(LineReturn, LineHeldByAnotherProgramWhenItComesBack)
{
    const std::string own = folder / "own-link";
    ASSERT_EQ(symlink(sim.slavePath().c_str(), own.c_str()), 0);
    setenv("RELAYBENCH_COM1", own.c_str(), 1);
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    StderrTap errors;
    hangUp();
    ASSERT_EQ(unlink(own.c_str()), 0); // the library's tries find nothing meanwhile
    ASSERT_EQ(waitForReport([](const SerialLineReport& x) { return x.losses > 0; }).state,
              kSerialLineAway);

    sim.command("plug");
    const auto plugged = sim.waitFor(eventIs("plug"), 5s);
    ASSERT_TRUE(plugged);
    const std::string slave = plugged->args.at(0);
    const int holder = ::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    // Every open of the new pseudo-terminal is a try of the library's.
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, slave.c_str(), IN_OPEN), 0);
    ASSERT_EQ(symlink(slave.c_str(), own.c_str()), 0);
    int tries = 0;
    for (const auto until = Clock::now() + 10s; tries < 3 && Clock::now() < until;) {
        pollfd p{watch, POLLIN, 0};
        if (poll(&p, 1, 100) == 1) {
            alignas(inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                tries += (e->mask & IN_OPEN) != 0;
            }
        }
    }
    ::close(watch);
    ASSERT_GE(tries, 3);
    EXPECT_EQ(report().state, kSerialLineAway);
    EXPECT_EQ(errors.count(": line back but in use by another program; trying again until it is "
                           "free\n"),
              1)
        << errors.text();

    ::close(holder);
    const SerialLineReport r
        = waitForReport([](const SerialLineReport& x) { return x.state == kSerialLineUp; });
    ASSERT_EQ(r.state, kSerialLineUp) << errors.text();
    EXPECT_EQ(r.returns, 1u);
    sendTick(talvo, 42);
    EXPECT_TRUE(sim.waitFor(frameIs(4, 42), 5s));
}

// CLOSECOM while the line is away returns within its bound and ends the
// tries: nothing opens the line afterwards.
TEST_F(LineReturn, ClosingWhileAwayIsPromptAndEndsTheTries)
{
    setenv("RELAYBENCH_COM1", link.c_str(), 1);
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    StderrTap errors;
    hangUp();
    ASSERT_EQ(waitForReport([](const SerialLineReport& x) { return x.losses > 0; }).state,
              kSerialLineAway);
    const auto start = Clock::now();
    talvo.CLOSECOM();
    EXPECT_LT(Clock::now() - start, 1s);
    EXPECT_EQ(report().state, kSerialLineClosed);
    sim.consumeAll();
    sim.command("plug");
    ASSERT_TRUE(sim.waitFor(eventIs("plug"), 5s));
    EXPECT_TRUE(sim.quietFor(eventIs("opened"), 1500ms, 5s)) << "tried again after the close";
}

// ---- a network line whose connection hangs ---------------------------------

// A listening socket whose accept queue is full: further connections wait
// for an answer that never comes.
struct SilentListener {
    int listener = -1;
    int filler = -1;
    int port = 0;
    SilentListener()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0
            || listen(listener, 0) != 0
            || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("listen");
        port = ntohs(a.sin_port);
    }
    ~SilentListener()
    {
        for (int fd : {listener, filler})
            if (fd >= 0)
                ::close(fd);
    }
    // A connection that stays in the accept queue, filling it.
    void fill()
    {
        filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("connect");
    }
};

// Whether a connection to 127.0.0.1:port waits for the server's answer
// (SYN_SENT in /proc/net/tcp).
bool connectingTo(int port)
{
    std::ifstream in("/proc/net/tcp");
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string slot, local, remote, state;
        words >> slot >> local >> remote >> state;
        if (remote == wanted && state == "02")
            return true;
    }
    return false;
}

// The server drops the connection and then answers no new one: the library
// waits in a connect when the caller closes, and the close cuts it short.
TEST(LineReturnNetwork, ClosingWhileAConnectWaitsIsPrompt)
{
    unsetenv("RELAYBENCH_RECONNECT");
    SilentListener server;
    const std::string url = "tcp://127.0.0.1:" + std::to_string(server.port);
    setenv("RELAYBENCH_COM1", url.c_str(), 1);
    relaylink::LibraryBinding talvo{"TALVO"};
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    const int accepted = accept4(server.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    server.fill();
    StderrTap errors;
    ::close(accepted);
    bool waiting = false;
    for (const auto until = Clock::now() + 10s; !waiting && Clock::now() < until;
         std::this_thread::sleep_for(5ms))
        waiting = connectingTo(server.port);
    ASSERT_TRUE(waiting) << "the library never tried to connect again: " << errors.text();
    EXPECT_EQ(talvo.LINEREPORT()->state, kSerialLineAway);

    const auto start = Clock::now();
    talvo.CLOSECOM();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 500ms) << "the close waited for the connect";
    EXPECT_EQ(talvo.LINEREPORT()->state, kSerialLineClosed);
    unsetenv("RELAYBENCH_COM1");
}

} // namespace
