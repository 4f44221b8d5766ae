// relayctl on a network line: ser2net on 127.0.0.1 serves a benchsim line, raw
// and with RFC 2217, and relayctl is given its URL as --port. A relay command
// reaches the card, show reads the state kept for that line, and inputs runs
// the query round through the server; two names of the server are one line.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"
#include "tests/support/ser2net_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <stdlib.h>

namespace fs = std::filesystem;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ProgramResult;
using relaybench::testing::runProgram;
using relaybench::testing::Ser2netServer;
using relaybench::testing::Ser2netSetup;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

namespace {

struct NetworkRow {
    const char* name;
    bool rfc2217;
    // ser2net's settings for the pty until a client sets them.
    const char* serverMode;
};

void PrintTo(const NetworkRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlNetworkLine : public ::testing::TestWithParam<NetworkRow> {
protected:
    void SetUp() override
    {
        if (!Ser2netServer::available())
            GTEST_SKIP() << "ser2net is not installed (apt-get install ser2net)";
        std::string pattern = (fs::temp_directory_path() / "relayctl-net-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
        m_sim.emplace();
        m_server.emplace(
            Ser2netSetup{m_sim->slavePath(), GetParam().rfc2217, GetParam().serverMode, false});
    }
    void TearDown() override
    {
        m_server.reset();
        m_sim.reset();
        if (!m_runtime.empty())
            fs::remove_all(m_runtime);
    }

    ProgramResult relayctl(std::vector<std::string> args)
    {
        return relayctlOn(m_server->url(), std::move(args));
    }
    // The same server's line spelled as url.
    ProgramResult relayctlOn(const std::string& url, std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", url});
        // No call may reach a real serial port through COMn.
        return runProgram(
            RELAYCTL_PATH, args,
            {{"XDG_RUNTIME_DIR", m_runtime}, {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"}},
            20s);
    }
    // The events since the last look, up to the answer to the state question,
    // which is the last one: every command before it has had its effect. Events
    // after it (ser2net closing the device once relayctl's connection has
    // ended comes at any time) wait for the next look.
    std::vector<SimEvent> eventsSinceLastLook()
    {
        const auto state = m_sim->askState();
        EXPECT_TRUE(state);
        const auto all = m_sim->events();
        std::size_t end = all.size();
        for (std::size_t i = m_seen; state && i < all.size(); ++i)
            if (all[i].raw == state->raw)
                end = i + 1;
        std::vector<SimEvent> fresh(all.begin() + static_cast<std::ptrdiff_t>(m_seen),
                                    all.begin() + static_cast<std::ptrdiff_t>(end));
        m_seen = end;
        return fresh;
    }

    std::string m_runtime;
    std::optional<BenchsimProcess> m_sim;
    std::optional<Ser2netServer> m_server;
    std::size_t m_seen = 0;
};

std::vector<std::string> framesOf(const std::vector<SimEvent>& events)
{
    std::vector<std::string> frames;
    for (const SimEvent& e : events) {
        EXPECT_NE(e.kind, "error") << e.raw;
        if (relaybench::testing::eventIs("frame")(e) && e.args.size() == 2)
            frames.push_back(e.args[0] + " " + e.args[1]);
    }
    return frames;
}

TEST_P(RelayctlNetworkLine, SetShowAndInputsGoThroughTheServer)
{
    auto r = relayctl({"--assume-off", "set", "2.3=on"});
    ASSERT_EQ(r.status, 0) << r.errors << m_server->log();
    // relayctl is done once the socket has taken the frame; ser2net writes
    // it to the pty after that, so the state question waits for it.
    ASSERT_TRUE(m_sim->waitFor(relaybench::testing::eventIs("frame", {"2", "4"}), 10s))
        << m_server->log();
    auto events = eventsSinceLastLook();
    EXPECT_EQ(framesOf(events), (std::vector<std::string>{"2 4"})) << m_server->log();
    ASSERT_FALSE(events.empty());
    // state cards c1 c2 c3 c4 inputs ...
    EXPECT_EQ(events.back().args.at(2), "4");
    // The pty's settings are not checked here: ser2net puts its own back when
    // relayctl's connection ends, which races with the state question. That
    // RFC 2217 carries the mode text's stop bits is the library's test
    // (seriallib.Through).

    // The state kept for this URL, read without touching the line: card 2
    // alone was sent, so the others stay unknown.
    r = relayctl({"--json", "show"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "{\"cards\": [null, 4, null, null]}\n");

    // Inputs 1, 2, 9, 16, 17, 24 and 30 on: one in each query group, and
    // group edges.
    const std::string inputs = "110000001000000110000001000001";
    m_sim->command("inputs " + inputs);
    eventsSinceLastLook();
    r = relayctl({"--json", "inputs"});
    ASSERT_EQ(r.status, 0) << r.errors << m_server->log();
    std::string expected = "{\"inputs\": [";
    for (std::size_t i = 0; i < inputs.size(); ++i)
        expected += std::string(i ? ", " : "") + inputs[i];
    expected += "]}\n";
    EXPECT_EQ(r.output, expected);
    events = eventsSinceLastLook();
    std::vector<std::string> queries;
    for (const SimEvent& e : events)
        if (relaybench::testing::eventIs("query")(e) && !e.args.empty())
            queries.push_back(e.args[0]);
    EXPECT_EQ(queries, (std::vector<std::string>{"32", "33", "34", "35"}));
    EXPECT_TRUE(framesOf(events).empty());
}

// One line by two names: localhost and 127.0.0.1 reach the one server, so
// they share the line's state and lock. A set through the second used to find
// no state (another file) and, with --assume-off, switch the first's relays
// off again.
TEST_P(RelayctlNetworkLine, OneLineByTwoNamesKeepsOneState)
{
    const std::string byAddress = m_server->url();
    std::string byName = byAddress;
    byName.replace(byName.find("127.0.0.1"), 9, "localhost");

    // relayctl is done once the socket has taken its frame; the next call
    // starts only once the frame is at the cards. A connection that came
    // while ser2net was still passing on the one before once cost the earlier
    // frame (a gate's run: "1 1" never arrived, "1 3" and "1 7" did).
    const auto arrived = [this](const char* card, const char* byte) {
        return m_sim->waitFor(relaybench::testing::eventIs("frame", {card, byte}), 10s);
    };
    auto r = relayctlOn(byAddress, {"set", "1=0x01"});
    ASSERT_EQ(r.status, 0) << r.errors << m_server->log();
    ASSERT_TRUE(arrived("1", "1")) << m_server->log();
    r = relayctlOn(byName, {"--json", "set", "1.2=on"});
    ASSERT_EQ(r.status, 0) << r.errors << m_server->log();
    EXPECT_EQ(r.output, "{\"sent\": [1], \"cards\": [3, null, null, null]}\n");
    ASSERT_TRUE(arrived("1", "3")) << m_server->log();
    r = relayctlOn(byAddress, {"--assume-off", "set", "1.3=on"});
    ASSERT_EQ(r.status, 0) << r.errors << m_server->log();
    ASSERT_TRUE(arrived("1", "7")) << m_server->log();
    EXPECT_EQ(framesOf(eventsSinceLastLook()), (std::vector<std::string>{"1 1", "1 3", "1 7"}));
    for (const std::string& url : {byAddress, byName}) {
        r = relayctlOn(url, {"--json", "show"});
        EXPECT_EQ(r.output, "{\"cards\": [7, null, null, null]}\n") << url << r.errors;
    }
}

INSTANTIATE_TEST_SUITE_P(Network, RelayctlNetworkLine,
                         ::testing::Values(NetworkRow{"raw", false, "9600n82"},
                                           NetworkRow{"rfc2217", true, "9600n81"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
