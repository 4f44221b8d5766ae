// relayctl against benchsim: the frames each command puts on the line, the
// state it keeps between calls, the unknown-state rule, a port that another
// program holds, 32 calls at once, and the input module's side.

#include "relayctl/state_store.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include "relaylink/library_binding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <fstream>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ChildProcess;
using relaybench::testing::ChildStreams;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramResult;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

namespace {

class Relayctl : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-e2e-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
        m_sim.emplace();
    }
    void TearDown() override
    {
        m_sim.reset();
        fs::remove_all(m_runtime);
    }

    std::map<std::string, std::string> env() const
    {
        // No call may reach a real serial port through COMn. The query
        // rounds wait for benchsim's answers as long as a loaded machine may
        // hold it up (they come as soon as it answers); a test that wants no
        // answer sets the library's 100 ms.
        return {{"XDG_RUNTIME_DIR", m_runtime},
                {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"},
                {"RELAYBENCH_COM2", m_sim->slavePath()},
                {"RELAYBENCH_READ_WAIT_MS", m_readWaitMs}};
    }
    ProgramResult relayctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", m_sim->slavePath()});
        return runProgram(RELAYCTL_PATH, args, env(), 20s);
    }
    // The relay bytes benchsim's cards hold, once every earlier byte has arrived.
    std::vector<std::string> cards()
    {
        const auto state = m_sim->askState();
        EXPECT_TRUE(state);
        if (!state || state->args.size() < 5)
            return {};
        return {state->args.begin() + 1, state->args.begin() + 5};
    }
    std::string statePath()
    {
        return m_runtime + "/relaybench/"
            + relayctl::fileStem("device:" + fs::canonical(m_sim->slavePath()).string()) + ".state";
    }
    std::string lockPath()
    {
        const std::string state = statePath();
        return state.substr(0, state.size() - 6) + ".lock";
    }
    // relayctl with the given standard input, to its end (-1 when it ran on
    // past 20 s); its output and errors land in out and err.
    int relayctlWithInput(std::vector<std::string> args, int in, std::string& out, std::string& err)
    {
        args.insert(args.begin(), {"--port", m_sim->slavePath()});
        const std::string outPath = m_runtime + "/out", errPath = m_runtime + "/err";
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::optional<int> status;
        {
            ChildProcess child(RELAYCTL_PATH, args, env(), ChildStreams{in, outFd, errFd, ""});
            ::close(outFd);
            ::close(errFd);
            status = child.waitForExit(20s);
        }
        const auto slurp = [](const std::string& path) {
            std::ifstream file(path);
            return std::string((std::istreambuf_iterator<char>(file)), {});
        };
        out = slurp(outPath);
        err = slurp(errPath);
        return status.value_or(-1);
    }
    // Frames since the last look, as "card byte".
    std::vector<std::string> framesSinceLastLook()
    {
        cards(); // settles the line
        std::vector<std::string> frames;
        const auto all = m_sim->events();
        for (std::size_t i = m_seen; i < all.size(); ++i)
            if (eventIs("frame")(all[i]) && all[i].args.size() == 2)
                frames.push_back(all[i].args[0] + " " + all[i].args[1]);
        m_seen = all.size();
        return frames;
    }

    std::string writeScript(const std::string& text)
    {
        const std::string path = m_runtime + "/script.txt";
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    std::string m_runtime;
    std::string m_readWaitMs = "5000";
    std::optional<BenchsimProcess> m_sim;
    std::size_t m_seen = 0;
};

TEST_F(Relayctl, EachCommandSendsTheFramesOfTheCardsItNames)
{
    auto r = relayctl({"set", "2.3=on", "--assume-off"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"2 4"}));

    // Relay 8 of card 1 and a whole byte of card 4, in card order; card 2 kept.
    r = relayctl({"set", "4=0x81", "1=0", "1.8=on", "2.1=on"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 128", "2 5", "4 129"}));

    r = relayctl({"pattern", "11110000000011110000000011111111"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 240", "2 15", "3 0", "4 255"}));

    r = relayctl({"set", "3.2=on", "--json"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "{\"sent\": [3], \"cards\": [240, 15, 2, 255]}\n");
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"3 2"}));

    r = relayctl({"off"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 0", "2 0", "3 0", "4 0"}));
    EXPECT_EQ(cards(), (std::vector<std::string>{"0", "0", "0", "0"}));
    EXPECT_EQ(m_sim->events().end()[-1].kind, "state");
    for (const auto& e : m_sim->events())
        EXPECT_NE(e.kind, "error") << e.raw;
}

TEST_F(Relayctl, UnknownCardIsRefusedUntilItsWholeStateIsGiven)
{
    auto r = relayctl({"show", "--json"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "{\"cards\": [null, null, null, null]}\n");

    r = relayctl({"set", "2.3=on"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.errors.find("card 2: its relay byte is unknown"), std::string::npos) << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());

    // The whole byte of card 2 makes it known; card 1 stays unknown.
    r = relayctl({"set", "2=0x10"});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = relayctl({"set", "2.3=on"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"2 16", "2 20"}));
    r = relayctl({"show", "--json"});
    EXPECT_EQ(r.output, "{\"cards\": [null, 20, null, null]}\n");
    r = relayctl({"show"});
    EXPECT_NE(r.output.find("card 1  unknown"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("card 2  0x14  00010100  on: 3 5"), std::string::npos) << r.output;

    // A state file gone (a reboot) or spoiled is unknown again, never a guess.
    fs::remove(statePath());
    r = relayctl({"set", "2.3=off"});
    EXPECT_EQ(r.status, 5);
    std::ofstream(statePath()) << "relayctl-state 1\ncard 2 20\n";
    r = relayctl({"set", "2.3=off"});
    EXPECT_EQ(r.status, 5);
    EXPECT_NE(r.errors.find("not a valid state file"), std::string::npos) << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());
}

TEST_F(Relayctl, PortHeldByAnotherProgramIsReportedAndNothingChanges)
{
    ASSERT_EQ(relayctl({"off"}).status, 0);
    framesSinceLastLook();
    {
        // The panel's way of holding its port: the library, opened exclusively.
        ::setenv("RELAYBENCH_COM3", m_sim->slavePath().c_str(), 1);
        relaylink::LibraryBinding panel("TALVO");
        ASSERT_NE(panel.OPENCOM("COM3:9600,N,8,2"), 0);
        const auto r = relayctl({"set", "1.1=on"});
        EXPECT_EQ(r.status, 4);
        EXPECT_NE(r.errors.find("in use by another program"), std::string::npos) << r.errors;
        EXPECT_NE(r.errors.find("port busy or not opened"), std::string::npos) << r.errors;
        panel.CLOSECOM();
    }
    EXPECT_TRUE(framesSinceLastLook().empty());
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [0, 0, 0, 0]}\n");
    // A port that does not open at all (COM1 points nowhere) is the same status.
    const auto r = runProgram(RELAYCTL_PATH, {"off"}, env());
    EXPECT_EQ(r.status, 4);
    EXPECT_NE(r.errors.find("/nonexistent/relayctl-com1"), std::string::npos) << r.errors;
}

TEST_F(Relayctl, ComPortAndItsDevicePathShareOneState)
{
    auto r = runProgram(RELAYCTL_PATH, {"--port", "COM2", "set", "3=7"}, env());
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"3 7"}));
    r = relayctl({"set", "3.8=on"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"3 135"}));
}

TEST_F(Relayctl, ThirtyTwoCallsAtOnceLoseNoChange)
{
    std::vector<std::unique_ptr<ChildProcess>> calls;
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(devnull, 0);
    for (int card = 1; card <= 4; ++card)
        for (int relay = 1; relay <= 8; ++relay)
            calls.push_back(std::make_unique<ChildProcess>(
                RELAYCTL_PATH,
                std::vector<std::string>{"--port", m_sim->slavePath(), "set",
                                         std::to_string(card) + "." + std::to_string(relay) + "=on",
                                         "--assume-off"},
                env(), ChildStreams{-1, devnull, devnull, ""}));
    for (auto& call : calls)
        EXPECT_EQ(call->waitForExit(60s), 0);
    ::close(devnull);
    EXPECT_EQ(cards(), (std::vector<std::string>{"255", "255", "255", "255"}));
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [255, 255, 255, 255]}\n");
    for (const auto& e : m_sim->events())
        EXPECT_NE(e.kind, "error") << e.raw;
}

TEST_F(Relayctl, InputsAreOneQueryRound)
{
    m_sim->command("inputs 100000000000000010000000000001");
    ASSERT_TRUE(m_sim->askState());
    auto r = relayctl({"inputs", "--json"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output,
              "{\"inputs\": [1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, "
              "0, 0, 0, 0, 0, 0, 1]}\n");
    for (const char* q : {"32", "33", "34", "35"})
        EXPECT_TRUE(m_sim->waitFor(eventIs("query", {q}), 5s)) << q;

    r = relayctl({"inputs"});
    EXPECT_NE(r.output.find("on: 1 17 30"), std::string::npos) << r.output;

    m_sim->command("mute on");
    ASSERT_TRUE(m_sim->askState());
    m_readWaitMs = "100";
    r = relayctl({"inputs", "--json"});
    EXPECT_EQ(r.status, 6);
    EXPECT_NE(r.errors.find("no answer from the input module"), std::string::npos) << r.errors;
}

TEST_F(Relayctl, WatchEndsWhenItsConditionHoldsOrAtItsTimeout)
{
    ProgramResult watched;
    std::thread watcher([&] {
        watched = relayctl({"watch", "--until", "17=on", "--timeout", "30", "--json"});
    });
    // Once the query round is over, the module's event bytes go to the watcher.
    ASSERT_TRUE(m_sim->waitFor(eventIs("query", {"35"}), 10s));
    m_sim->command("on 3");
    m_sim->command("off 3");
    m_sim->command("on 17");
    watcher.join();
    EXPECT_EQ(watched.status, 0) << watched.errors;
    EXPECT_NE(watched.output.find("{\"input\": 3, \"on\": true"), std::string::npos)
        << watched.output;
    EXPECT_NE(watched.output.find("{\"input\": 3, \"on\": false"), std::string::npos);
    EXPECT_NE(watched.output.find("{\"input\": 17, \"on\": true"), std::string::npos);
    EXPECT_LT(watched.output.find("\"input\": 3, \"on\": false"),
              watched.output.find("\"input\": 17"));

    // Already true at the start: done at once.
    auto r = relayctl({"watch", "--until", "17=on", "--timeout", "30"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("input 17 on (already)"), std::string::npos) << r.output;

    r = relayctl({"watch", "--until", "5=on", "--timeout", "0.3"});
    EXPECT_EQ(r.status, 7) << r.errors;
}

// A call whose frames did not all leave the line (the library dropped bytes,
// the line stalled or hung up) never ends as done, and the state file never
// claims what the cards may not hold. A library without DRAINCOM and
// LINEREPORT is used as before.
TEST_F(Relayctl, FramesThatDidNotLeaveTheLineAreAFailureAndRecordedUnknown)
{
    struct Row {
        const char* name;
        const char* libraryDir;
        const char* drain;
        const char* lost;
        bool run;
        bool onExitOff; // run --on-exit off
        int status;
        const char* says;
        const char* shown;
    };
    const Row rows[] = {
        {"stalled", LOSSY_LIBRARY_DIR, "1", "0", false, false, 10,
         "the line did not carry them within", "{\"cards\": [null, null, null, null]}\n"},
        {"bytes dropped", LOSSY_LIBRARY_DIR, "0", "5", false, false, 10,
         "5 bytes were dropped by the serial library", "{\"cards\": [null, null, null, null]}\n"},
        {"hung up", LOSSY_LIBRARY_DIR, "-1", "0", false, false, 10, "the line hung up",
         "{\"cards\": [null, null, null, null]}\n"},
        {"run with a step dropped", LOSSY_LIBRARY_DIR, "0", "5", true, false, 10,
         "5 bytes were dropped by the serial library (its reason is above); all four cards are "
         "recorded as unknown",
         "{\"cards\": [null, null, null, null]}\n"},
        // The exit's four frames went out whole after the loss (none lost
        // since), so the cards are known again; the run still failed.
        {"run with a step dropped, then --on-exit off", LOSSY_LIBRARY_DIR, "0", "5", true, true, 10,
         "5 bytes were dropped by the serial library (its reason is above)",
         "{\"cards\": [0, 0, 0, 0]}\n"},
        {"run --on-exit off on a line that hung up", LOSSY_LIBRARY_DIR, "-1", "0", true, true, 10,
         "the line hung up", "{\"cards\": [null, null, null, null]}\n"},
        {"all out", LOSSY_LIBRARY_DIR, "0", "0", false, false, 0, "",
         "{\"cards\": [null, 4, null, null]}\n"},
        {"library with the four routines only", FOUR_ROUTINES_LIBRARY_DIR, "1", "5", false, false,
         0, "", "{\"cards\": [null, 4, null, null]}\n"},
    };
    const std::string script = writeScript("00000000111111110000000000000000,30\nStop\n");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(m_runtime + "/relaybench");
        auto environment = env();
        environment["LD_LIBRARY_PATH"] = row.libraryDir;
        environment["RELAYBENCH_TEST_DRAIN"] = row.drain;
        environment["RELAYBENCH_TEST_LOST"] = row.lost;
        std::vector<std::string> args = row.run
            ? std::vector<std::string>{"--port", m_sim->slavePath(), "run", script, "--no-realtime"}
            : std::vector<std::string>{"--port", m_sim->slavePath(), "--assume-off", "set",
                                       "2.3=on"};
        if (row.onExitOff)
            args.insert(args.end(), {"--on-exit", "off"});
        const auto r = runProgram(RELAYCTL_PATH, args, environment, 20s);
        EXPECT_EQ(r.status, row.status) << r.errors;
        if (row.status != 0)
            EXPECT_NE(r.errors.find(std::string("frames not sent whole to ") + m_sim->slavePath()
                                    + ": " + row.says),
                      std::string::npos)
                << r.errors;
        else
            EXPECT_EQ(r.errors, "");
        EXPECT_EQ(relayctl({"show", "--json"}).output, row.shown);
    }
}

// 40 patterns held 1 ms each, where the line needs 22.9 ms for one: the
// serial library holds each step back until the line has carried the one
// before, so every pattern reaches the cards whole and in order, the state
// file ends with the last one, and the run says how many came late.
TEST_F(Relayctl, RunFasterThanTheLineSendsEveryPatternAndCountsTheLateOnes)
{
    std::string text;
    std::vector<std::string> expected;
    for (int k = 1; k <= 40; ++k) {
        std::string pattern(32, '0');
        // Card c holds k in its relay byte: positions 8c..8c+7, MSB first.
        for (int card = 0; card < 4; ++card)
            for (int bit = 0; bit < 8; ++bit)
                if (k & (1 << (7 - bit)))
                    pattern[static_cast<std::size_t>(card * 8 + bit)] = '1';
        text += pattern + ",1\n";
        for (int card = 1; card <= 4; ++card)
            expected.push_back(std::to_string(card) + " " + std::to_string(k));
    }
    text += "Stop\n";
    const auto r = relayctl({"run", writeScript(text), "--no-realtime"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), expected);
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [40, 40, 40, 40]}\n");
    const std::string said = " of 40 patterns went out more than 1 ms after their due time";
    const auto at = r.errors.find(said);
    ASSERT_NE(at, std::string::npos) << r.errors;
    const auto from = r.errors.rfind("relayctl: ", at);
    ASSERT_NE(from, std::string::npos);
    const int late = std::stoi(r.errors.substr(from + 10, at - from - 10));
    EXPECT_GE(late, 30) << r.errors;
    EXPECT_LE(late, 40) << r.errors;
}

TEST_F(Relayctl, RunSendsEachPatternAsThePanelDoesAndKeepsTheLast)
{
    const std::string script = writeScript("11110000000000000000000000000000,20\n"
                                           "other\n"
                                           "00001111000000000000000000000000,20\n"
                                           "00000000000000000000000011111111\n"
                                           "30\nStop\n");
    auto r = relayctl({"run", script, "--json", "--no-realtime"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(),
              (std::vector<std::string>{"1 240", "2 0", "3 0", "4 0", "1 15", "2 0", "3 0", "4 0",
                                        "1 0", "2 0", "3 0", "4 255"}));
    // The checker's warnings first (the item passed over, the intervals
    // shorter than the frames' line time), then one object per step: three
    // patterns, the item passed over, Stop.
    std::vector<std::string> lines;
    bool stepsBegan = false;
    for (std::size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos;
         at = end + 1) {
        const std::string line = r.output.substr(at, end - at);
        if (line.rfind("{\"warning\": ", 0) == 0) {
            EXPECT_FALSE(stepsBegan) << line;
        } else {
            stepsBegan = true;
            lines.push_back(line);
        }
    }
    EXPECT_NE(r.output.find("{\"warning\": \"\\\"other\\\""), std::string::npos) << r.output;
    ASSERT_EQ(lines.size(), 5u) << r.output;
    EXPECT_NE(lines[0].find("\"kind\": \"pattern\", \"cards\": [240, 0, 0, 0]"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("\"item\": \"other\", \"line\": 2, \"column\": 1, \"kind\": \"other\""),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[3].find("\"interval_ms\": 30"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("\"kind\": \"stop\""), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("\"run\": \"stopped\""), std::string::npos) << lines[4];
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [0, 0, 0, 255]}\n");
}

TEST_F(Relayctl, RunReportsAStallAndEndsWithItsOwnStatus)
{
    // A pattern directly followed by Stop: Stop is its interval, 0 ms.
    const std::string script = writeScript("10000000000000000000000000000001\nStop\n");
    const auto r = relayctl({"run", script, "--no-realtime"});
    EXPECT_EQ(r.status, 8) << r.errors;
    EXPECT_NE(r.errors.find("warning:"), std::string::npos) << r.errors;
    EXPECT_NE(r.errors.find(script + ": the run stalls: interval \"Stop\" at 2:1 comes to 0 ms"),
              std::string::npos)
        << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 128", "2 0", "3 0", "4 1"}));
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [128, 0, 0, 1]}\n");
}

// The warnings before a run are those of the line it opens: 21 ms holds the
// four frames at 8N1 (20.8 ms), not at 8N2 (22.9 ms). The steps are listed in
// pendrel-check's words.
TEST_F(Relayctl, RunWarnsAboutTheLineItSendsOn)
{
    const std::string script = writeScript("11000000000000000000000000000000,21\nStop\n");
    auto r = relayctl({"run", script, "--no-realtime"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find(script
                            + ":1:34: warning: interval of 21 ms is shorter than the 22.9 ms "
                              "that a step's four frames take on the line at 9600 8N2"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.output.find("1:1  11000000000000000000000000000000  cards R1..R4 get 192 0 0 0, "
                            "holding 21 ms (interval at 1:34)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("2:1  Stop  Stop: the run halts, the relays keep the last pattern"),
              std::string::npos)
        << r.output;

    r = relayctl({"run", script, "--no-realtime", "--stop-bits", "1"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors.find("warning"), std::string::npos) << r.errors;
    EXPECT_EQ(
        framesSinceLastLook(),
        (std::vector<std::string>{"1 192", "2 0", "3 0", "4 0", "1 192", "2 0", "3 0", "4 0"}));
}

TEST_F(Relayctl, RunWithWarningsUnderStrictOrWithoutAFileSendsNothing)
{
    const std::string script = writeScript("10000000000000000000000000000001\nStop\n");
    auto r = relayctl({"run", script, "--strict"});
    EXPECT_EQ(r.status, 9);
    EXPECT_NE(r.errors.find("--strict"), std::string::npos) << r.errors;
    r = relayctl({"run", m_runtime + "/missing.txt"});
    EXPECT_EQ(r.status, 9);
    EXPECT_NE(r.errors.find("cannot read the script"), std::string::npos) << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());
}

TEST_F(Relayctl, RunWithoutLeaveForSchedFifoSaysSoAndRunsAll)
{
    const std::string script = writeScript("11000000000000000000000000000000,10\nStop\n");
    // No real-time priority allowed: RLIMIT_RTPRIO 0 and, for root, no
    // CAP_SYS_NICE after the exec.
    std::vector<std::string> args{"--rtprio=0:0"};
    if (::getuid() == 0)
        args.insert(args.end(), {"setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"});
    args.insert(args.end(), {RELAYCTL_PATH, "--port", m_sim->slavePath(), "run", script});
    auto r = runProgram("prlimit", args, env(), 20s);
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.errors.find("SCHED_FIFO refused"), std::string::npos) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 192", "2 0", "3 0", "4 0"}));

    // --no-realtime does not ask, so nothing is refused.
    r = relayctl({"run", script, "--no-realtime"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.errors.find("SCHED_FIFO"), std::string::npos) << r.errors;
}

TEST_F(Relayctl, SignalEndsALoopingRunBetweenStepsWithThePortClosed)
{
    const std::string script = writeScript("11000000000000000000000000000000,15\n"
                                           "00110000000000000000000000000000,15\nEndl\n");
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildProcess run(RELAYCTL_PATH, {"--port", m_sim->slavePath(), "run", script, "--no-realtime"},
                     env(), ChildStreams{-1, devnull, devnull, ""});
    ::close(devnull);
    // A few loops in, then SIGTERM.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 10s));
    run.signal(SIGTERM);
    EXPECT_EQ(run.waitForExit(10s), 128 + SIGTERM);
    ASSERT_TRUE(m_sim->waitFor(eventIs("closed"), 10s));
    // Every step went out whole, and the file holds the last one the cards got.
    const auto last = cards();
    EXPECT_TRUE(last == (std::vector<std::string>{"192", "0", "0", "0"})
                || last == (std::vector<std::string>{"48", "0", "0", "0"}));
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [" + last[0] + ", 0, 0, 0]}\n");
    for (const auto& e : m_sim->events())
        EXPECT_NE(e.kind, "error") << e.raw;
}

// A network line whose name gives no address cannot be named: no state, no
// lock, nothing sent, the reason and the port's status.
TEST_F(Relayctl, ANetworkLineThatCannotBeNamedIsRefusedBeforeTheLock)
{
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"set", "1=0"}, std::vector<std::string>{"show"}}) {
        std::vector<std::string> args{"--port", "tcp://127.0.0.1:0"};
        args.insert(args.end(), call.begin(), call.end());
        const auto r = runProgram(RELAYCTL_PATH, args, env(), 20s);
        EXPECT_EQ(r.status, 4) << r.errors;
        EXPECT_EQ(r.errors,
                  "relayctl: port tcp://127.0.0.1:0: port must be a number from 1 to "
                  "65535 with nothing after it\n");
        EXPECT_FALSE(fs::exists(m_runtime + "/relaybench")) << call[0];
    }
}

// ---- scripts that can be read only once ------------------------------------------

// How the script reaches run.
enum class ScriptSource {
    FifoWithoutWriter, // a FIFO nobody writes: must not hold the call
    FifoWithScript, // a FIFO with the script waiting in it
    StdinPipe, // /dev/stdin, a pipe that holds the script
    DevNull, // a character device
    Directory,
    StdinRegularFile, // /dev/stdin redirected from a regular file: runs
};

struct ScriptSourceRow {
    const char* name;
    ScriptSource source;
    bool runs;
};

void PrintTo(const ScriptSourceRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlRunSource : public Relayctl,
                          public ::testing::WithParamInterface<ScriptSourceRow> { };

// The check before a run reads the script, and so does the run (and each
// Endl): a stream read once would give the run nothing, which used to run an
// empty script with status 0. Anything but a regular file is refused before
// anything is sent.
TEST_P(RelayctlRunSource, AScriptThatIsNotARegularFileIsRefusedBeforeAnythingIsSent)
{
    const std::string text = "11000000000000000000000000000000,10\nStop\n";
    const std::string fifo = m_runtime + "/fifo";
    std::string scriptArg;
    int in = -1;
    int keep = -1; // our end of a FIFO or pipe, held for the call
    switch (GetParam().source) {
    case ScriptSource::FifoWithoutWriter:
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        scriptArg = fifo;
        break;
    case ScriptSource::FifoWithScript:
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        keep = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_EQ(::write(keep, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        scriptArg = fifo;
        break;
    case ScriptSource::StdinPipe: {
        int p[2];
        ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
        ASSERT_EQ(::write(p[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(p[1]);
        in = p[0];
        scriptArg = "/dev/stdin";
        break;
    }
    case ScriptSource::DevNull:
        scriptArg = "/dev/null";
        break;
    case ScriptSource::Directory:
        scriptArg = m_runtime;
        break;
    case ScriptSource::StdinRegularFile:
        in = ::open(writeScript(text).c_str(), O_RDONLY | O_CLOEXEC);
        scriptArg = "/dev/stdin";
        break;
    }
    std::string out, err;
    const int status = relayctlWithInput({"run", scriptArg, "--no-realtime"}, in, out, err);
    if (in >= 0)
        ::close(in);
    if (keep >= 0)
        ::close(keep);
    if (GetParam().runs) {
        EXPECT_EQ(status, 0) << err;
        EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 192", "2 0", "3 0", "4 0"}));
        return;
    }
    EXPECT_EQ(status, 9) << err;
    EXPECT_NE(err.find("relayctl: cannot run " + scriptArg + ": "), std::string::npos) << err;
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(framesSinceLastLook().empty());
    EXPECT_FALSE(fs::exists(statePath()));
}

const ScriptSourceRow kScriptSources[] = {
    {"fifo_without_a_writer", ScriptSource::FifoWithoutWriter, false},
    {"fifo_holding_the_script", ScriptSource::FifoWithScript, false},
    {"dev_stdin_on_a_pipe", ScriptSource::StdinPipe, false},
    {"dev_null", ScriptSource::DevNull, false},
    {"directory", ScriptSource::Directory, false},
    {"dev_stdin_on_a_regular_file", ScriptSource::StdinRegularFile, true},
};

INSTANTIATE_TEST_SUITE_P(Sources, RelayctlRunSource, ::testing::ValuesIn(kScriptSources),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a stop signal while a call waits for the line ------------------------------

struct LockWaitRow {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const LockWaitRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlLockWait : public Relayctl, public ::testing::WithParamInterface<LockWaitRow> { };

// A call waiting for the line's lock (another call holds it: a long run or
// watch) has opened nothing yet; SIGTERM ends it there and then. watch and run
// used to catch the signal before the lock and wait on for it.
TEST_P(RelayctlLockWait, AStopSignalEndsACallThatWaitsForTheLine)
{
    ASSERT_EQ(relayctl({"show"}).status, 0); // the state folder exists
    const int lock = ::open(lockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    std::vector<std::string> args = GetParam().args;
    for (auto& a : args)
        if (a == "SCRIPT")
            a = writeScript("11000000000000000000000000000000,10\nStop\n");
    args.insert(args.begin(), {"--port", m_sim->slavePath()});
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ChildProcess call(RELAYCTL_PATH, args, env(), ChildStreams{-1, devnull, devnull, ""});
    ::close(devnull);
    // Waiting: it has the lock file open.
    const std::string fds = "/proc/" + std::to_string(call.pid()) + "/fd";
    const auto holdsLockFile = [&] {
        std::error_code ec;
        for (const auto& fd : fs::directory_iterator(fds, ec)) {
            std::error_code ignored;
            if (fs::read_symlink(fd.path(), ignored) == lockPath())
                return true;
        }
        return false;
    };
    const auto by = std::chrono::steady_clock::now() + 10s;
    while (!holdsLockFile() && call.running() && std::chrono::steady_clock::now() < by)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(holdsLockFile());

    call.signal(SIGTERM);
    const auto status = call.waitForExit(5s);
    ::close(lock);
    ASSERT_TRUE(status) << "the call waited on for the lock after SIGTERM";
    EXPECT_EQ(*status, 128 + SIGTERM);
    cards();
    for (const auto& e : m_sim->events())
        EXPECT_TRUE(e.kind != "frame" && e.kind != "query" && e.kind != "opened") << e.raw;
}

const LockWaitRow kLockWaits[] = {
    {"watch", {"watch", "--timeout", "60"}},
    {"inputs", {"inputs"}},
    {"run", {"run", "SCRIPT", "--no-realtime"}},
    {"set", {"set", "1=5"}},
};

INSTANTIATE_TEST_SUITE_P(Calls, RelayctlLockWait, ::testing::ValuesIn(kLockWaits),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the bench file ----------------------------------------------------------------

class RelayctlBench : public Relayctl {
protected:
    void SetUp() override
    {
        Relayctl::SetUp();
        m_bench = m_runtime + "/bench.toml";
        std::ofstream(m_bench) << "[relays]\n"
                                  "load_a = \"1.1\"\n"
                                  "load_b = \"2.1\"\n"
                                  "dut_power = \"2.3\"\n"
                                  "[inputs]\n"
                                  "dut_ready = 7\n"
                                  "[interlocks]\n"
                                  "loads = [\"load_a\", \"load_b\"]\n";
    }
    ProgramResult benched(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--bench", m_bench});
        return relayctl(args);
    }
    std::string m_bench;
};

TEST_F(RelayctlBench, NamesStandForTheirRelaysAndInputs)
{
    auto r = benched({"set", "dut_power=on", "--assume-off"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"2 4"}));
    // The same file through the environment.
    auto environment = env();
    environment["RELAYBENCH_BENCH"] = m_bench;
    r = runProgram(RELAYCTL_PATH, {"--port", m_sim->slavePath(), "set", "dut_power=off"},
                   environment, 20s);
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"2 0"}));

    m_sim->command("on 7");
    ASSERT_TRUE(m_sim->askState());
    r = benched({"watch", "--until", "dut_ready=on", "--timeout", "10"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_NE(r.output.find("input 7 on (already)"), std::string::npos) << r.output;

    r = benched({"set", "dut_pwr=on"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("no relay named \"dut_pwr\" in " + m_bench), std::string::npos)
        << r.errors;
    r = relayctl({"set", "dut_power=on"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("needs a bench file"), std::string::npos) << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());
}

TEST_F(RelayctlBench, InterlocksRefuseBeforeAnythingIsSent)
{
    ASSERT_EQ(benched({"off"}).status, 0);
    framesSinceLastLook();
    auto r = benched({"set", "load_a=on"});
    ASSERT_EQ(r.status, 0) << r.errors;
    r = benched({"set", "load_b=on"});
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.errors.find(m_bench
                            + ": refused: interlock \"loads\" (at most one of load_a and load_b "
                              "on) broken: load_a (1.1) and load_b (2.1) on"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.errors.find("nothing was sent"), std::string::npos) << r.errors;
    r = benched({"pattern", "00000001000000010000000000000000"});
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 1"}));
    EXPECT_EQ(benched({"show", "--json"}).output, "{\"cards\": [1, 0, 0, 0]}\n");

    // A swap in one call: the frame that switches off goes first, whichever
    // card it is for.
    r = benched({"set", "load_a=off", "load_b=on", "--json"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "{\"sent\": [1, 2], \"cards\": [0, 1, 0, 0]}\n");
    r = benched({"set", "load_a=on", "load_b=off", "--json"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.output, "{\"sent\": [2, 1], \"cards\": [1, 0, 0, 0]}\n");
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 0", "2 1", "2 0", "1 1"}));

    // Without the bench file there is no rule to keep.
    r = relayctl({"set", "2.1=on"});
    EXPECT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"2 1"}));
}

TEST_F(RelayctlBench, AnInterlockWithAnUnknownRelayIsRefusedUnlessAssumedOff)
{
    // Card 1 known, card 2 never sent to: load_b's state is not known.
    auto r = benched({"set", "1=1"});
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.errors.find("cannot be checked: load_a (1.1) on, and the state of load_b (2.1) is "
                            "not known (give card 2 its whole state first"),
              std::string::npos)
        << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());
    r = benched({"set", "1=1", "--assume-off"});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(framesSinceLastLook(), (std::vector<std::string>{"1 1"}));
}

TEST_F(RelayctlBench, RunRefusesAScriptThatBreaksAnInterlock)
{
    const std::string script = writeScript("00000001000000000000000000000000,50\n"
                                           "00000001000000010000000000000000,50\n"
                                           "Stop\n");
    auto r = benched({"run", script, "--no-realtime"});
    EXPECT_EQ(r.status, 11);
    EXPECT_NE(r.errors.find(script + ":2:1: warning: pattern breaks the bench file's interlock"),
              std::string::npos)
        << r.errors;
    EXPECT_NE(r.errors.find("not run: the script breaks an interlock"), std::string::npos)
        << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());
}

TEST_F(RelayctlBench, ABenchFileThatIsNotValidIsAUsageError)
{
    std::ofstream(m_bench) << "[relays]\nload_a = \"1.9\"\n";
    auto r = benched({"show"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.errors.rfind("relayctl: " + m_bench + ":2:10: error: relay \"load_a\"", 0), 0u)
        << r.errors;
    auto environment = env();
    environment["RELAYBENCH_BENCH"] = m_runtime + "/missing.toml";
    r = runProgram(RELAYCTL_PATH, {"--port", m_sim->slavePath(), "off"}, environment, 20s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.errors.find("missing.toml: error: cannot read the bench file"), std::string::npos)
        << r.errors;
    EXPECT_TRUE(framesSinceLastLook().empty());
}

} // namespace
