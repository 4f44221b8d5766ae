// run and watch on the real serial library, across a line that hangs up and
// comes back by itself: benchsim's line by a stable name (hangup, plug) and
// a network line whose ser2net is stopped and started again. Both print the
// loss and the return (text and JSON); run sends its current pattern at once
// at the return and goes on with its schedule; watch runs a new query round
// and prints what changed while the line was away as found by the query.

#include "tests/support/benchsim_process.h"
#include "tests/e2e/relayctl/call_files.h"
#include "tests/support/child_process.h"
#include "tests/support/ser2net_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ChildProcess;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramResult;
using relaybench::testing::runProgram;
using relaybench::testing::Ser2netServer;
using relaybench::testing::Ser2netSetup;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

namespace {

enum class Line { Link, Ser2net };

struct ReturnRow {
    const char* name;
    Line line;
    bool run; // a looping script; else watch
    bool json;
};

void PrintTo(const ReturnRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlLineComesBack : public ::testing::TestWithParam<ReturnRow> {
protected:
    void SetUp() override
    {
        const ReturnRow& row = GetParam();
        if (row.line == Line::Ser2net && !Ser2netServer::available())
            GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
        std::string pattern = (fs::temp_directory_path() / "relayctl-back-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
        if (row.line == Line::Link) {
            // benchsim's line by a stable name, as udev gives an adapter.
            m_port = m_runtime + "/bench-line";
            m_sim.emplace(std::vector<std::string>{"--link", m_port});
        } else {
            m_sim.emplace();
            m_server.emplace(Ser2netSetup{m_sim->slavePath(), false, "9600n82", false});
            m_port = m_server->url();
        }
    }
    void TearDown() override
    {
        m_server.reset();
        m_sim.reset();
        if (!m_runtime.empty())
            fs::remove_all(m_runtime);
    }
    std::map<std::string, std::string> env() const
    {
        return {{"XDG_RUNTIME_DIR", m_runtime}, {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"}};
    }
    std::string read(const std::string& name) const
    {
        return relayctlcall::readFile(m_runtime + "/" + name);
    }
    static bool waitUntil(const std::function<bool()>& what)
    {
        return relayctlcall::waitUntil(what);
    }
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", m_port});
        if (GetParam().json)
            args.insert(args.begin() + 2, "--json");
        return relayctlcall::startWithFiles(m_runtime, args, env());
    }
    // Waits until a watch call is past its query round: it prints input 3
    // going on (a hang-up within the round is a failure of its own).
    ::testing::AssertionResult watchPastItsQueryRound()
    {
        if (!m_sim->waitFor(eventIs("query", {"35"}), 10s))
            return ::testing::AssertionFailure() << "no query round: " << read("err");
        m_sim->command("on 3");
        const char* printed = GetParam().json ? "{\"input\": 3, \"on\": true" : " input 3 on";
        if (!waitUntil([&] { return read("out").find(printed) != std::string::npos; }))
            return ::testing::AssertionFailure() << "input 3 not printed: " << read("out");
        return ::testing::AssertionSuccess();
    }
    std::string lostLine() const
    {
        return GetParam().json ? "{\"line\": \"lost\", \"time\": \"" : "  line lost: " + m_port;
    }
    std::string backLine() const
    {
        return GetParam().json ? "{\"line\": \"back\", \"time\": \""
                               : "  line back: " + m_port + " (away ";
    }
    // The line goes away (the adapter pulled, ser2net stopped) and, once
    // relayctl said so, comes back; whileAway runs in between. The index of
    // the first simulator event after the line was back.
    std::size_t bounce(const std::function<void()>& whileAway)
    {
        if (GetParam().line == Line::Link)
            m_sim->command("hangup");
        else
            m_server->stop();
        EXPECT_TRUE(waitUntil([&] { return read("out").find(lostLine()) != std::string::npos; }))
            << read("out") << read("err");
        whileAway();
        std::size_t from = 0;
        if (GetParam().line == Line::Link) {
            m_sim->command("plug");
            const auto plugged = m_sim->waitFor(eventIs("plug"), 5s);
            EXPECT_TRUE(plugged);
            const auto events = m_sim->events();
            for (from = 0; from < events.size(); ++from)
                if (events[from].kind == "plug")
                    break;
        } else {
            // ser2net is gone: nothing reaches the line until it is back.
            EXPECT_TRUE(m_sim->askState());
            from = m_sim->events().size();
            m_server->start();
        }
        EXPECT_TRUE(waitUntil([&] { return read("out").find(backLine()) != std::string::npos; }))
            << read("out") << read("err");
        return from;
    }
    std::vector<SimEvent> eventsFrom(std::size_t from, const char* kind)
    {
        std::vector<SimEvent> out;
        const auto events = m_sim->events();
        for (std::size_t i = from; i < events.size(); ++i)
            if (eventIs(kind)(events[i]))
                out.push_back(events[i]);
        return out;
    }
    // Card 1's byte in the last step printed before position at.
    int lastCard1Before(const std::string& out, std::size_t at) const
    {
        const std::string key = GetParam().json ? "\"cards\": [" : "cards R1..R4 get ";
        const auto step = out.rfind(key, at);
        EXPECT_NE(step, std::string::npos) << out;
        return step == std::string::npos ? -1 : std::stoi(out.substr(step + key.size()));
    }

    std::string m_runtime;
    std::string m_port;
    std::optional<BenchsimProcess> m_sim;
    std::optional<Ser2netServer> m_server;
};

TEST_P(RelayctlLineComesBack, PrintsTheLossAndTheReturnAndGoesOn)
{
    const ReturnRow& row = GetParam();
    if (row.run) {
        // Steps of 300 ms that alternate card 1 between 192 and 48: a
        // pattern sent at the return repeats the last step's, the next step
        // would send the other one.
        std::ofstream(m_runtime + "/s.txt") << "11000000000000000000000000000000,300\n"
                                               "00110000000000000000000000000000,300\nEndl\n";
        auto run = start({"run", m_runtime + "/s.txt", "--no-realtime"});
        ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 10s)) << read("err");
        const std::size_t from = bounce([] {});
        // Two steps' frames after the return: the run went on.
        ASSERT_TRUE(waitUntil([&] { return eventsFrom(from, "frame").size() >= 12; }))
            << read("out") << read("err");
        run->signal(SIGTERM);
        ASSERT_EQ(run->waitForExit(10s), 128 + SIGTERM) << read("err");

        const std::string out = read("out");
        const auto back = out.find(backLine());
        const int card1 = lastCard1Before(out, back);
        ASSERT_TRUE(card1 == 192 || card1 == 48) << out;
        std::vector<std::string> after;
        for (const SimEvent& e : eventsFrom(from, "frame"))
            after.push_back(e.args.at(0) + " " + e.args.at(1));
        ASSERT_GE(after.size(), 12u);
        if (row.line == Line::Link) {
            // The first frames on the new line: the current pattern, at once.
            EXPECT_EQ(std::vector<std::string>(after.begin(), after.begin() + 4),
                      (std::vector<std::string>{"1 " + std::to_string(card1), "2 0", "3 0", "4 0"}))
                << out;
        }
        // The schedule goes on: steps printed after the return, the other
        // pattern among the frames.
        EXPECT_NE(out.find(row.json ? "\"cards\": [" : "cards R1..R4 get ", back),
                  std::string::npos)
            << out;
        const std::string other = "1 " + std::to_string(card1 == 192 ? 48 : 192);
        EXPECT_NE(std::find(after.begin(), after.end(), other), after.end()) << out;
        if (row.json) {
            EXPECT_NE(out.find("\"port\": \"" + m_port + "\", \"away_s\": "), std::string::npos)
                << out;
        }
        EXPECT_LT(out.find(lostLine()), back) << out;
    } else {
        auto watch = start({"watch", "--until", "9=on", "--timeout", "30"});
        ASSERT_TRUE(watchPastItsQueryRound());
        // Input 9 goes on while the line is away: no event byte reaches
        // relayctl, only the query round at the return finds it.
        const std::size_t from = bounce([&] {
            m_sim->command("on 9");
            EXPECT_TRUE(m_sim->askState());
        });
        ASSERT_EQ(watch->waitForExit(10s), 0) << read("out") << read("err");
        std::vector<std::string> queries;
        for (const SimEvent& e : eventsFrom(from, "query"))
            queries.push_back(e.args.at(0));
        EXPECT_EQ(queries, (std::vector<std::string>{"32", "33", "34", "35"}));
        const std::string out = read("out");
        const std::string found = row.json
            ? "{\"input\": 9, \"on\": true, "
            : " input 9 on (found by the query after the line came back)";
        const auto at = out.find(found);
        ASSERT_NE(at, std::string::npos) << out;
        if (row.json) {
            EXPECT_NE(out.find("\"found\": \"query\"}", at), std::string::npos) << out;
        }
        EXPECT_LT(out.find(lostLine()), out.find(backLine())) << out;
        EXPECT_LT(out.find(backLine()), at) << out;
        // Input 3 did not change: the round prints only what did.
        EXPECT_EQ(out.find(row.json ? "{\"input\": 3" : " input 3 ", at), std::string::npos) << out;
    }
}

// A stop signal while the line is away ends the call at once: it does not
// wait for the line to send its exit frames, nothing goes out when the line
// comes back, and the cards it could not set are recorded as unknown.
TEST_P(RelayctlLineComesBack, ASignalWhileAwayEndsAtOnceAndNothingIsSentAfterIt)
{
    const ReturnRow& row = GetParam();
    std::unique_ptr<ChildProcess> call;
    if (row.run) {
        std::ofstream(m_runtime + "/s.txt") << "11000000000000000000000000000000,300\n"
                                               "00110000000000000000000000000000,300\nEndl\n";
        call = start({"run", m_runtime + "/s.txt", "--no-realtime", "--on-exit", "off"});
        ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 10s)) << read("err");
    } else {
        call = start({"watch", "--timeout", "60", "--on-exit", "off"});
        ASSERT_TRUE(watchPastItsQueryRound());
    }
    if (row.line == Line::Link)
        m_sim->command("hangup");
    else
        m_server->stop();
    ASSERT_TRUE(waitUntil([&] { return read("out").find(lostLine()) != std::string::npos; }))
        << read("out") << read("err");
    call->signal(SIGTERM);
    // The line stays away: a call that waited for it would not end.
    ASSERT_EQ(call->waitForExit(10s), 128 + SIGTERM) << read("out") << read("err");

    std::size_t from = 0;
    if (row.line == Line::Link) {
        m_sim->command("plug");
        ASSERT_TRUE(m_sim->waitFor(eventIs("plug"), 5s));
    } else {
        m_server->start();
    }
    // Every byte sent so far has arrived once benchsim answers this.
    ASSERT_TRUE(m_sim->askState());
    const auto events = m_sim->events();
    for (from = 0; from < events.size(); ++from)
        if (events[from].kind == (row.line == Line::Link ? "plug" : "hangup"))
            break;
    if (row.line == Line::Link) {
        EXPECT_TRUE(eventsFrom(from, "frame").empty()) << read("out");
    }
    const ProgramResult shown
        = runProgram(RELAYCTL_PATH, {"--port", m_port, "show", "--json"}, env(), 20s);
    EXPECT_EQ(shown.output, "{\"cards\": [null, null, null, null]}\n") << shown.errors;
    if (row.json) {
        EXPECT_NE(
            read("out").find(
                "{\"on_exit\": \"off\", \"sent\": false, \"cards\": [null, null, null, null]}"),
            std::string::npos)
            << read("out");
    }
}

const ReturnRow kReturns[] = {
    {"run_link_json", Line::Link, true, true},
    {"run_link_text", Line::Link, true, false},
    {"watch_link_json", Line::Link, false, true},
    {"watch_link_text", Line::Link, false, false},
    {"run_ser2net_json", Line::Ser2net, true, true},
    {"watch_ser2net_text", Line::Ser2net, false, false},
};

INSTANTIATE_TEST_SUITE_P(Returns, RelayctlLineComesBack, ::testing::ValuesIn(kReturns),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
