// The serial library on network lines, for real: ser2net on 127.0.0.1 serves a
// benchsim line, raw and with RFC 2217, and the library (loaded by its bare
// name, as the programs do) sends the panel's ticks and runs the bridge's
// query round through it; ser2net goes away and comes back; addresses where
// nothing listens or nothing answers are refused in time; a traced run is
// decoded and matches what the bench saw.
#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"
#include "seriallib/serialport.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/program_window.h"
#include "tests/support/read_within.h"
#include "tests/support/ser2net_server.h"
#include "tests/support/xvfb_display.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using relaybench::testing::BenchsimProcess;
using relaybench::testing::eventIs;
using relaybench::testing::readWithin;
using relaybench::testing::Ser2netServer;
using relaybench::testing::Ser2netSetup;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A listening socket of the test's own on 127.0.0.1 at a free port, which
// takes connections and says nothing unless the test makes it; -1 on failure.
int listenOnLoopback(int* port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, 4) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

struct LineKind {
    const char* name;
    bool rfc2217;
};

void PrintTo(const LineKind& k, std::ostream* os)
{
    *os << k.name;
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The relay bytes of tick i: 255 and 27 in every tick, the others changing.
std::vector<int> tickBytes(int i)
{
    return {255, 27, i, 255 - i};
}

void sendTick(relaylink::SerialLine& port, int i)
{
    const std::vector<int> bytes = tickBytes(i);
    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(port, card, bytes[card - 1]);
}

std::vector<std::string> framesOf(const std::vector<SimEvent>& events)
{
    std::vector<std::string> frames;
    for (const SimEvent& e : events)
        if (e.kind == "frame")
            frames.push_back(e.args.at(0) + " " + e.args.at(1));
    return frames;
}

std::vector<std::string> expectedFrames(int firstTick, int ticks)
{
    std::vector<std::string> frames;
    for (int i = firstTick; i < firstTick + ticks; ++i)
        for (int card = 1; card <= 4; ++card)
            frames.push_back(std::to_string(card) + " " + std::to_string(tickBytes(i)[card - 1]));
    return frames;
}

int countOf(const std::vector<SimEvent>& events, const std::string& kind)
{
    int n = 0;
    for (const SimEvent& e : events)
        n += e.kind == kind;
    return n;
}

auto frameIs(int card, int relays)
{
    return eventIs("frame", {std::to_string(card), std::to_string(relays)});
}

// The line's state as the already loaded library reports it (LINEREPORT), or
// -1 when the library or the routine is not there.
int lineState(const char* library)
{
    void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (!handle)
        return -1;
    using Report = int16_t (*)(SerialLineReport*);
    const auto report = reinterpret_cast<Report>(dlsym(handle, "LINEREPORT"));
    SerialLineReport r{};
    r.size = sizeof r;
    const int state = report && report(&r) == 0 ? r.state : -1;
    dlclose(handle);
    return state;
}

class NetworkLine : public ::testing::TestWithParam<LineKind> {
protected:
    void SetUp() override
    {
        if (!Ser2netServer::available())
            GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
        unsetenv("RELAYBENCH_READ_WAIT_MS");
        unsetenv("RELAYBENCH_TRACE");
    }
    void TearDown() override
    {
        talvo.CLOSECOM();
        merik.CLOSECOM();
        unsetenv("RELAYBENCH_COM1");
        unsetenv("RELAYBENCH_READ_WAIT_MS");
        unsetenv("RELAYBENCH_TRACE");
    }
    // ser2net serving benchsim's line 1, at serialMode until a client sets it.
    void serve(const std::string& serialMode)
    {
        server.emplace(Ser2netSetup{sim.slavePath(), GetParam().rfc2217, serialMode, false});
        setenv("RELAYBENCH_COM1", server->url().c_str(), 1);
    }
    // ser2net opens its device only once a client connects, and a raw
    // connection is up before it has: bytes the bench sends before then are
    // lost, as on a device not yet opened. Waits for the bench to see the open.
    void waitForServerToOpenTheLine()
    {
        ASSERT_TRUE(sim.waitFor(eventIs("opened"), 5s)) << server->log();
    }
    std::string lastTermios()
    {
        const auto state = sim.askState();
        return state ? state->args.back() : "no answer";
    }

    BenchsimProcess sim;
    std::optional<Ser2netServer> server;
    relaylink::LibraryBinding talvo{"TALVO"};
    relaylink::LibraryBinding merik{"MERIK"};
};

TEST_P(NetworkLine, PanelTicksReachTheBenchIntact)
{
    // Raw: the far port is the server's business, so ser2net is set to the
    // panel's 8N2; RFC 2217 must get there from the library's 8N1 start.
    serve(GetParam().rfc2217 ? "9600n81" : "9600n82");
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    constexpr int kTicks = 10;
    for (int i = 0; i < kTicks; ++i) {
        sendTick(talvo, i);
        std::this_thread::sleep_for(100ms); // the panel's tick period: each tick a burst of its own
    }
    ASSERT_TRUE(sim.waitFor(frameIs(4, tickBytes(kTicks - 1)[3]), 5s)) << server->log();
    const std::vector<SimEvent> events = sim.events();
    EXPECT_EQ(framesOf(events), expectedFrames(0, kTicks));
    EXPECT_EQ(countOf(events, "error"), 0) << "torn frames or stray bytes";
    EXPECT_EQ(lastTermios(), "8N2");
}

TEST_P(NetworkLine, BridgeQueryRoundAndEventBytes)
{
    serve("9600n81");
    ASSERT_EQ(merik.OPENCOM("COM1:9600,N,8,1"), 1);
    waitForServerToOpenTheLine();
    // Inputs 1, 9, 10, 24, 25 and 30 on.
    sim.command("inputs 100000001100000000000001100001");
    std::vector<int> events;
    for (int i = 0; i < 6; ++i)
        events.push_back(readWithin(merik, 5s));
    EXPECT_EQ(events, (std::vector<int>{129, 137, 138, 152, 153, 158}));
    const int expected[] = {1, 3, 128, 33};
    for (int round = 0; round < 3; ++round)
        for (int g = 0; g < 4; ++g) {
            merik.SENDBYTE(32 + g);
            // Straight after the query, as the bridge reads it.
            EXPECT_EQ(merik.READBYTE(), expected[g]) << "round " << round << ", query " << 32 + g;
        }
    EXPECT_EQ(merik.READBYTE(), -1) << "nothing left over";
    sim.command("off 9");
    EXPECT_EQ(readWithin(merik, 5s), 64 + 9);
    // A relay frame from the bridge, with relay byte 255.
    relaylink::Relaisout(merik, 1, 255);
    EXPECT_TRUE(sim.waitFor(frameIs(1, 255), 5s));
    EXPECT_EQ(lastTermios(), "8N1");
}

// ser2net goes away in the middle of a run: sends go nowhere, READBYTE gives
// -1 at once (not after its read wait), nothing spins; once ser2net is back, a
// new OPENCOM brings the line back and the frames after it are whole.
TEST_P(NetworkLine, ServerGoneIsAHangUpAndANewOpenBringsTheLineBack)
{
    serve("9600n81");
    setenv("RELAYBENCH_READ_WAIT_MS", "3000", 1);
    ASSERT_EQ(merik.OPENCOM("COM1:9600,N,8,1"), 1);
    sendTick(merik, 0);
    ASSERT_TRUE(sim.waitFor(frameIs(4, 255), 5s));

    ::testing::internal::CaptureStderr();
    server->stop();
    // The library learns of it on its own, before any call: its writer
    // watches the connection.
    const auto stopped = Clock::now();
    while (lineState("libMERIK.so") == kSerialLineUp && Clock::now() - stopped < 5s)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(lineState("libMERIK.so"), kSerialLineUp) << "the hang-up went unseen for 5 s";
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(errors.find("hung up"), std::string::npos) << errors;

    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    for (int i = 0; i < 5; ++i) {
        sendTick(merik, i);
        merik.SENDBYTE(32);
        EXPECT_EQ(merik.READBYTE(), -1);
    }
    const double readsMs = msSince(start);
    // The stimulus: half a second in which a thread spinning on the closed
    // connection would burn the CPU measured below.
    std::this_thread::sleep_for(500ms);
    getrusage(RUSAGE_SELF, &after);
    // Five read waits would be 15 s; a hung-up line answers at once.
    EXPECT_LT(readsMs, 1000.0);
    const double cpuMs = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1e3
        + (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e3
        + (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e3
        + (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e3;
    EXPECT_LT(cpuMs, 250.0) << "a thread spins on the closed connection";

    server->start();
    sim.consumeAll();
    merik.CLOSECOM();
    ASSERT_EQ(merik.OPENCOM("COM1:9600,N,8,1"), 1);
    waitForServerToOpenTheLine();
    for (int i = 20; i < 23; ++i) {
        sendTick(merik, i);
        std::this_thread::sleep_for(100ms); // the panel's tick period: each tick a burst of its own
    }
    ASSERT_TRUE(sim.waitFor(frameIs(4, tickBytes(22)[3]), 5s));
    std::vector<SimEvent> events = sim.events();
    // Only the frames after the new open, whole; nothing of the hung-up sends.
    std::vector<std::string> frames = framesOf(events);
    const std::vector<std::string> expected = expectedFrames(20, 3);
    ASSERT_GE(frames.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(frames.end() - expected.size(), frames.end()), expected);
    EXPECT_EQ(countOf(events, "error"), 0) << "torn frame after the line came back";
    merik.SENDBYTE(33);
    EXPECT_EQ(merik.READBYTE(), 0) << "queries answered again";
}

// ser2net stops and starts again while the program holds the port open: the
// library connects again by itself (no new OPENCOM), and the next tick
// reaches the cards whole.
TEST_P(NetworkLine, ServerThatStartsAgainBringsTheLineBackByItself)
{
    serve(GetParam().rfc2217 ? "9600n81" : "9600n82");
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    waitForServerToOpenTheLine();
    sendTick(talvo, 0);
    ASSERT_TRUE(sim.waitFor(frameIs(4, tickBytes(0)[3]), 5s));

    ::testing::internal::CaptureStderr();
    server->stop();
    const auto until = [](std::chrono::seconds s) { return Clock::now() + s; };
    auto report = talvo.LINEREPORT();
    ASSERT_TRUE(report);
    for (const auto end = until(5s); report->state == kSerialLineUp && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
        report = talvo.LINEREPORT();
    }
    EXPECT_EQ(report->state, kSerialLineAway);

    sim.consumeAll();
    server->start();
    for (const auto end = until(10s); report->state != kSerialLineUp && Clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
        report = talvo.LINEREPORT();
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(report->state, kSerialLineUp) << errors << server->log();
    EXPECT_EQ(report->losses, 1u);
    EXPECT_EQ(report->returns, 1u);
    EXPECT_NE(errors.find(": line hung up (connection closed or lost); opening it again"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(": line back after "), std::string::npos) << errors;
    waitForServerToOpenTheLine();
    sendTick(talvo, 5);
    ASSERT_TRUE(sim.waitFor(frameIs(4, tickBytes(5)[3]), 5s)) << server->log();
    const std::vector<std::string> frames = framesOf(sim.events());
    ASSERT_GE(frames.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(frames.end() - 4, frames.end()), expectedFrames(5, 1));
    EXPECT_EQ(lastTermios(), "8N2");
}

TEST_P(NetworkLine, NothingListensIsRefusedWithItsReason)
{
    const int port = relaybench::testing::freeLoopbackPort();
    const std::string url = std::string(GetParam().rfc2217 ? "rfc2217" : "tcp")
        + "://127.0.0.1:" + std::to_string(port);
    setenv("RELAYBENCH_COM1", url.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 0);
    const double ms = msSince(start);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_LT(ms, 3000.0);
    EXPECT_NE(errors.find("COM1"), std::string::npos) << errors;
    EXPECT_NE(errors.find(url), std::string::npos) << errors;
    EXPECT_NE(errors.find("refused"), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
    // Sends go nowhere, reads give -1.
    talvo.SENDBYTE(27);
    EXPECT_EQ(talvo.READBYTE(), -1);
}

INSTANTIATE_TEST_SUITE_P(Through, NetworkLine,
                         ::testing::Values(LineKind{"raw", false}, LineKind{"rfc2217", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// RFC 2217 alone: the stop bits of each program's mode text reach the pty.
class Rfc2217Line : public NetworkLine { };

TEST_P(Rfc2217Line, StopBitsOfEachProgramsModeTextReachThePty)
{
    serve("9600n81");
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    EXPECT_EQ(lastTermios(), "8N2");
    talvo.CLOSECOM();
    // ser2net sets 8N2 back to its own 8N1 when the connection ends: the
    // bridge's 8N1 proves nothing by itself, so the panel goes first.
    ASSERT_EQ(merik.OPENCOM("COM1:9600,N,8,1"), 1);
    EXPECT_EQ(lastTermios(), "8N1");
    merik.CLOSECOM();
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    EXPECT_EQ(lastTermios(), "8N2");
}

// A server that takes the connection and never says a word (no Telnet).
TEST_P(Rfc2217Line, ServerThatNeverAnswersTheNegotiationIsRefusedInTime)
{
    int port = 0;
    const int listener = listenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    const std::string url = "rfc2217://127.0.0.1:" + std::to_string(port);
    setenv("RELAYBENCH_COM1", url.c_str(), 1);
    ::testing::internal::CaptureStderr();
    const auto start = Clock::now();
    EXPECT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 0);
    const double ms = msSince(start);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    close(listener);
    // It waits the negotiation time (1.5 s after the connection) and no more
    // than the open's bound.
    EXPECT_GE(ms, 1450.0);
    EXPECT_LT(ms, 5000.0);
    EXPECT_NE(errors.find(url), std::string::npos) << errors;
    EXPECT_NE(errors.find("negotiation not answered"), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
}

// A traced run, decoded by benchsim --decode: the frames it tells are the
// frames the bench saw, in order, 255s and 27s included.
TEST_P(Rfc2217Line, TracedRunDecodesToTheFramesTheBenchSaw)
{
    char folder[] = "/tmp/relaybench-trace-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string trace = std::string(folder) + "/line.trace";
    setenv("RELAYBENCH_TRACE", trace.c_str(), 1);
    // The query answers come through ser2net and benchsim: a loaded machine
    // may hold them up past the library's 100 ms (an answer ends the wait).
    setenv("RELAYBENCH_READ_WAIT_MS", "5000", 1);
    serve("9600n81");
    ASSERT_EQ(merik.OPENCOM("COM1:9600,N,8,1"), 1);
    waitForServerToOpenTheLine();
    sim.command("on 3");
    EXPECT_EQ(readWithin(merik, 5s), 128 + 3);
    for (int i = 0; i < 5; ++i) {
        sendTick(merik, i);
        merik.SENDBYTE(32);
        EXPECT_EQ(merik.READBYTE(), 4);
        std::this_thread::sleep_for(100ms); // the panel's tick period: each tick a burst of its own
    }
    ASSERT_TRUE(sim.waitFor(frameIs(4, tickBytes(4)[3]), 5s));
    merik.CLOSECOM();
    // The trace is written about every 50 ms: wait for the close.
    std::string text;
    for (int i = 0; i < 100 && text.find(" close") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        std::ifstream in(trace);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
    }
    ASSERT_NE(text.find(" close"), std::string::npos) << text;

    const auto decoded
        = relaybench::testing::runProgram(relaybench::testing::benchsimPath(), {"--decode", trace});
    EXPECT_EQ(decoded.status, 0) << decoded.errors;
    std::vector<std::string> toldFrames;
    int answers = 0, inputEvents = 0;
    std::istringstream lines(decoded.output);
    for (std::string line; std::getline(lines, line);) {
        const auto f = line.find(" frame card ");
        if (f != std::string::npos) {
            int card = 0, relays = 0;
            std::sscanf(line.c_str() + f, " frame card %d relay byte %d", &card, &relays);
            toldFrames.push_back(std::to_string(card) + " " + std::to_string(relays));
        }
        answers += line.find("query 32 (inputs 1 to 8), answer 04") != std::string::npos
            && line.find("inputs on: 3") != std::string::npos;
        inputEvents += line.find("COM1 input 3 on") != std::string::npos;
        EXPECT_EQ(line.find("torn"), std::string::npos) << line;
        EXPECT_EQ(line.find("stray"), std::string::npos) << line;
    }
    EXPECT_EQ(toldFrames, framesOf(sim.events()));
    EXPECT_EQ(toldFrames, expectedFrames(0, 5));
    EXPECT_EQ(answers, 5) << decoded.output;
    EXPECT_EQ(inputEvents, 1) << decoded.output;
    EXPECT_NE(decoded.output.find("COM1 open " + server->url() + " 9600,N,8,1"), std::string::npos)
        << decoded.output;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// The real relay panel, started as the operator starts it, with COM1 named by
// its network address: its start-up search opens it, and direct control's
// ticks (all relays off: four frames every 100 ms) reach the cards at 8N2.
TEST_P(Rfc2217Line, RealPendrelTicksThroughTheNetwork)
{
    serve("9600n81");
    relaybench::testing::XvfbDisplay display;
    relaybench::testing::ProgramSetup setup;
    setup.ports[0] = server->url();
    relaybench::testing::ProgramWindow pendrel(display, relaybench::testing::WindowProgram::Pendrel,
                                               PENDREL_PATH, setup);
    int ticks = 0;
    while (ticks < 10 && sim.waitFor(frameIs(4, 0), 5s))
        ++ticks;
    EXPECT_EQ(ticks, 10) << server->log();
    EXPECT_EQ(pendrel.messagesShown(), 0) << "the start-up search did not open COM1";
    const std::vector<SimEvent> events = sim.events();
    EXPECT_EQ(countOf(events, "error"), 0);
    const std::vector<std::string> frames = framesOf(events);
    ASSERT_GE(frames.size(), 40u);
    for (std::size_t i = 0; i < 40; ++i)
        EXPECT_EQ(frames[i], std::to_string(i % 4 + 1) + " 0") << "frame " << i;
    EXPECT_EQ(lastTermios(), "8N2");
}

INSTANTIATE_TEST_SUITE_P(Through, Rfc2217Line, ::testing::Values(LineKind{"rfc2217", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that stops reading (ser2net stopped for 6 s, as a hung or stalled
// server) while the panel goes on sending its ticks: once it reads again, the
// cards have the current state within a fraction of a second, after only the
// few old ticks the library's queue kept, whole. Before, every tick of the
// stall waited in the server's receive buffer, unseen by the library, and
// reached the cards first: 6 s of ticks took 1.4 s of line time.
TEST(Rfc2217Stall, AfterAStoppedServerTheCurrentStateArrivesSoon)
{
    if (!Ser2netServer::available())
        GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
    unsetenv("RELAYBENCH_TRACE");
    BenchsimProcess sim({"--pace"});
    Ser2netServer server(Ser2netSetup{sim.slavePath(), true, "9600n82", false});
    setenv("RELAYBENCH_COM1", server.url().c_str(), 1);
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    // Tick i carries i on card 1; the other cards never change.
    std::atomic<bool> stop{false};
    std::atomic<int> nextTick{0};
    std::thread panel([&] {
        auto due = Clock::now();
        for (int i = 0; !stop && i < 250; ++i) {
            const int relays[4] = {i, 27, 255, 0};
            for (int card = 1; card <= 4; ++card)
                relaylink::Relaisout(talvo, card, relays[card - 1]);
            nextTick = i + 1;
            due += 100ms;
            std::this_thread::sleep_until(due);
        }
    });
    ::testing::internal::CaptureStderr();
    const bool running = sim.waitFor(frameIs(4, 0), 5s).has_value();
    kill(server.pid(), SIGSTOP);
    // The stall: 60 ticks sent while the server reads nothing.
    const int stalledFrom = nextTick;
    while (nextTick < stalledFrom + 60)
        std::this_thread::sleep_for(10ms);
    sim.consumeAll();
    const std::size_t seenBefore = sim.events().size();
    const int firstCurrent = nextTick;
    const auto resumed = Clock::now();
    kill(server.pid(), SIGCONT);
    const auto current = sim.waitFor(
        [&](const SimEvent& e) {
            return e.kind == "frame" && e.args.size() >= 2 && e.args[0] == "1"
                && std::stoi(e.args[1]) >= firstCurrent;
        },
        5s);
    const double currentAfterMs = msSince(resumed);
    stop = true;
    panel.join();
    talvo.CLOSECOM();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    unsetenv("RELAYBENCH_COM1");
    ASSERT_TRUE(running) << server.log();
    ASSERT_TRUE(current) << "the current state never came";
    // What came between the resume and the current state: old ticks, whole.
    const std::vector<SimEvent> events = sim.events();
    std::vector<std::string> old;
    for (std::size_t i = seenBefore; i < events.size() && events[i].raw != current->raw; ++i)
        if (events[i].kind == "frame")
            old.push_back(events[i].args.at(0) + " " + events[i].args.at(1));
    // The tick on the line when the server stopped, the queue's 261 bytes of
    // newest ticks and the tick under way: at most 15 ticks, 60 frames.
    EXPECT_LE(old.size(), 60u);
    EXPECT_EQ(old.size() % 4, 0u) << "a tick broken up";
    for (std::size_t i = 0; i < old.size(); ++i)
        EXPECT_EQ(old[i].substr(0, 2), std::to_string(i % 4 + 1) + " ") << "frame " << i;
    EXPECT_EQ(countOf(events, "error"), 0) << "torn frames or stray bytes";
    // 20 bytes at 9600 8N2 take 23 ms; the goal is 500 ms, with room for a
    // loaded machine.
    EXPECT_GE(currentAfterMs, 20.0);
    EXPECT_LE(currentAfterMs, 1000.0);
    EXPECT_NE(errors.find("does not keep up"), std::string::npos)
        << "the stall is said: " << errors;
}

// A caller that sends without ever pausing (a byte every 0.1 ms for half a
// second) has its bytes sent while it goes on, not once it stops: gathering a
// burst into one segment is bounded.
TEST(NetworkLineGathering, CallerThatNeverPausesIsNotHeldBack)
{
    int port = 0;
    const int listener = listenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    setenv("RELAYBENCH_COM1", ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), 1);
    std::optional<Clock::time_point> firstArrival;
    std::thread server([&] {
        const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        unsigned char byte;
        if (peer >= 0 && recv(peer, &byte, 1, 0) == 1)
            firstArrival = Clock::now();
        if (peer >= 0)
            close(peer);
    });
    relaylink::LibraryBinding talvo("TALVO");
    ASSERT_EQ(talvo.OPENCOM("COM1:9600,N,8,2"), 1);
    const auto start = Clock::now();
    while (Clock::now() - start < 500ms) {
        talvo.SENDBYTE(7);
        const auto next = Clock::now() + 100us;
        while (Clock::now() < next) { }
    }
    const auto stopped = Clock::now();
    ::testing::internal::CaptureStderr();
    talvo.CLOSECOM();
    server.join();
    ::testing::internal::GetCapturedStderr();
    close(listener);
    unsetenv("RELAYBENCH_COM1");
    ASSERT_TRUE(firstArrival);
    EXPECT_LT(*firstArrival, stopped) << "nothing left before the caller paused";
}

} // namespace
