// run and watch with --on-exit keep, off and pattern BITS, against benchsim:
// every way they end (the end of the script, Stop, a stall, a stop signal,
// an error, watch's condition, its timeout, a silent module) leaves the cards
// at what --on-exit says, and the state file says what the cards hold.

#include "relayctl/state_store.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::ChildProcess;
using relaybench::testing::ChildStreams;
using relaybench::testing::eventIs;
using relaybench::testing::ProgramResult;
using relaybench::testing::runProgram;
using namespace std::chrono_literals;

namespace {

using Cards = std::array<int, 4>;

// The run's two patterns, the cards before every case, and the exit pattern.
constexpr const char* kPatternA = "11110000000000000000000000000000"; // 240 0 0 0
constexpr const char* kPatternB = "00110000000000000000000000000000"; // 48 0 0 0
constexpr const char* kKnownBefore = "00000000000000000000000000000011"; // 0 0 0 3
constexpr const char* kExitPattern = "10000001000000000000000011000000"; // 129 0 0 192
constexpr Cards kCardsA{240, 0, 0, 0};
constexpr Cards kCardsB{48, 0, 0, 0};
constexpr Cards kCardsBefore{0, 0, 0, 3};

enum class Ending {
    Stop, // run: the script's Stop
    EndOfFile, // run: a script without Stop
    Stall, // run: a pattern whose interval is Stop, 0 ms
    Signal, // run: a looping script, then a stop signal
    ScriptGone, // run: the script removed before its Endl: cannot be opened again
    WatchHeld, // watch: --until holds already
    WatchTimeout, // watch: --timeout without --until
    WatchUntilTimedOut, // watch: --timeout before --until held
    WatchSignal, // watch: a stop signal after the query round
    WatchNoAnswer, // watch: the module does not answer its query
};

struct EndingRow {
    const char* name;
    Ending ending;
    int signal; // for the signal endings
    int status;
};

struct ExitRow {
    const char* name;
    std::vector<std::string> option; // empty: the default, keep
    std::optional<Cards> cards; // what the cards hold afterwards; nothing for keep
};

void PrintTo(const EndingRow& row, std::ostream* os)
{
    *os << row.name;
}
void PrintTo(const ExitRow& row, std::ostream* os)
{
    *os << row.name;
}

bool isRun(Ending e)
{
    return e == Ending::Stop || e == Ending::EndOfFile || e == Ending::Stall || e == Ending::Signal
        || e == Ending::ScriptGone;
}

std::string cardsJson(const Cards& c)
{
    return "[" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2])
        + ", " + std::to_string(c[3]) + "]";
}

class RelayctlOnExit : public ::testing::TestWithParam<std::tuple<EndingRow, ExitRow>> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-exit-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
        m_sim.emplace();
    }
    void TearDown() override
    {
        m_sim.reset();
        fs::remove_all(m_runtime);
    }

    // readWaitMs: the library's read wait. A query round waits for benchsim's
    // answers as long as a loaded machine may hold it up (they come as soon
    // as it answers); a row that wants no answer keeps the library's 100 ms.
    std::map<std::string, std::string> env(const char* readWaitMs = "5000") const
    {
        // No call may reach a real serial port through COMn.
        return {{"XDG_RUNTIME_DIR", m_runtime},
                {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"},
                {"RELAYBENCH_READ_WAIT_MS", readWaitMs}};
    }
    ProgramResult relayctl(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", m_sim->slavePath()});
        return runProgram(RELAYCTL_PATH, args, env(), 20s);
    }
    // The cards benchsim holds once every byte sent has arrived.
    std::optional<Cards> simCards()
    {
        const auto state = m_sim->askState();
        if (!state || state->args.size() < 5)
            return std::nullopt;
        Cards c{};
        for (int i = 0; i < 4; ++i)
            c[static_cast<std::size_t>(i)]
                = std::stoi(state->args[static_cast<std::size_t>(i) + 1]);
        return c;
    }
    // Frames since the call began, as "card byte".
    std::vector<std::string> framesSince(std::size_t from)
    {
        std::vector<std::string> frames;
        const auto all = m_sim->events();
        for (std::size_t i = from; i < all.size(); ++i)
            if (eventIs("frame")(all[i]) && all[i].args.size() == 2)
                frames.push_back(all[i].args[0] + " " + all[i].args[1]);
        return frames;
    }
    std::string writeFile(const std::string& name, const std::string& text)
    {
        const std::string path = m_runtime + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    static std::string slurp(const std::string& path)
    {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    std::string m_runtime;
    std::optional<BenchsimProcess> m_sim;
};

TEST_P(RelayctlOnExit, EveryEndLeavesTheCardsAsSaidAndRecordsThem)
{
    const EndingRow& end = std::get<0>(GetParam());
    const ExitRow& exit = std::get<1>(GetParam());
    ASSERT_EQ(relayctl({"pattern", kKnownBefore}).status, 0);
    ASSERT_EQ(simCards(), kCardsBefore);

    const std::string a = kPatternA, b = kPatternB;
    std::vector<std::string> args{"--port", m_sim->slavePath(), "--json"};
    std::string script;
    switch (end.ending) {
    case Ending::Stop:
        script = writeFile("s.txt", a + ",30\nStop\n");
        break;
    case Ending::EndOfFile:
        script = writeFile("s.txt", a + ",30\n");
        break;
    case Ending::Stall:
        script = writeFile("s.txt", a + "\nStop\n");
        break;
    case Ending::Signal:
        script = writeFile("s.txt", a + ",15\n" + b + ",15\nEndl\n");
        break;
    case Ending::ScriptGone:
        // Long enough to take the file away before its Endl comes.
        script = writeFile("s.txt", a + ",1000\nEndl\n");
        break;
    case Ending::WatchHeld:
        m_sim->command("on 17");
        ASSERT_TRUE(m_sim->askState());
        args.insert(args.end(), {"watch", "--until", "17=on", "--timeout", "30"});
        break;
    case Ending::WatchTimeout:
        args.insert(args.end(), {"watch", "--timeout", "0.2"});
        break;
    case Ending::WatchUntilTimedOut:
        args.insert(args.end(), {"watch", "--until", "5=on", "--timeout", "0.2"});
        break;
    case Ending::WatchSignal:
        args.insert(args.end(), {"watch", "--timeout", "60"});
        break;
    case Ending::WatchNoAnswer:
        m_sim->command("mute on");
        ASSERT_TRUE(m_sim->askState());
        args.insert(args.end(), {"watch", "--timeout", "60"});
        break;
    }
    if (isRun(end.ending))
        args.insert(args.end(), {"run", script, "--no-realtime"});
    args.insert(args.end(), exit.option.begin(), exit.option.end());

    const std::size_t eventsBefore = m_sim->events().size();
    const std::string outPath = m_runtime + "/out", errPath = m_runtime + "/err";
    std::optional<int> status;
    {
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ChildProcess call(RELAYCTL_PATH, args,
                          env(end.ending == Ending::WatchNoAnswer ? "100" : "5000"),
                          ChildStreams{-1, outFd, errFd, ""});
        ::close(outFd);
        ::close(errFd);
        if (end.ending == Ending::Signal) {
            for (int i = 0; i < 4; ++i)
                ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 10s));
            call.signal(end.signal);
        } else if (end.ending == Ending::WatchSignal) {
            ASSERT_TRUE(m_sim->waitFor(eventIs("query", {"35"}), 10s));
            call.signal(end.signal);
        } else if (end.ending == Ending::ScriptGone) {
            ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 10s));
            fs::remove(script);
        }
        status = call.waitForExit(20s);
    }
    const std::string out = slurp(outPath), err = slurp(errPath);
    ASSERT_TRUE(status) << "still running; " << err;
    EXPECT_EQ(*status, end.status) << err;

    // What the cards hold: the exit's pattern, or what the call left them at.
    const auto held = simCards();
    ASSERT_TRUE(held);
    const std::vector<std::string> frames = framesSince(eventsBefore);
    Cards expected = kCardsBefore;
    if (exit.cards) {
        expected = *exit.cards;
    } else if (end.ending == Ending::Signal) {
        // Stopped between two steps: whichever of the two went out last.
        EXPECT_TRUE(*held == kCardsA || *held == kCardsB) << cardsJson(*held);
        expected = *held;
    } else if (isRun(end.ending)) {
        expected = kCardsA;
    }
    EXPECT_EQ(*held, expected);
    // The exit's four frames are the last ones, after the call's own; keep sends none.
    if (exit.cards) {
        ASSERT_GE(frames.size(), 4u);
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(frames[frames.size() - 4 + static_cast<std::size_t>(c)],
                      std::to_string(c + 1) + " "
                          + std::to_string((*exit.cards)[static_cast<std::size_t>(c)]));
        EXPECT_NE(out.find("{\"on_exit\": \"" + std::string(exit.name)
                           + "\", \"sent\": true, "
                             "\"cards\": "
                           + cardsJson(*exit.cards) + "}\n"),
                  std::string::npos)
            << out;
    } else {
        EXPECT_EQ(out.find("on_exit"), std::string::npos) << out;
        if (!isRun(end.ending)) {
            EXPECT_TRUE(frames.empty());
        }
    }
    // The state file holds what the cards hold.
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": " + cardsJson(*held) + "}\n");
    for (const auto& e : m_sim->events())
        EXPECT_NE(e.kind, "error") << e.raw;
}

const EndingRow kEndings[] = {
    {"run_stop", Ending::Stop, 0, 0},
    {"run_end_of_file", Ending::EndOfFile, 0, 0},
    {"run_stall", Ending::Stall, 0, 8},
    {"run_sigterm", Ending::Signal, SIGTERM, 128 + SIGTERM},
    {"run_sighup", Ending::Signal, SIGHUP, 128 + SIGHUP},
    {"run_script_gone_at_endl", Ending::ScriptGone, 0, 9},
    {"watch_until_held", Ending::WatchHeld, 0, 0},
    {"watch_timeout", Ending::WatchTimeout, 0, 0},
    {"watch_until_timed_out", Ending::WatchUntilTimedOut, 0, 7},
    {"watch_sigint", Ending::WatchSignal, SIGINT, 128 + SIGINT},
    {"watch_no_answer", Ending::WatchNoAnswer, 0, 6},
};

const ExitRow kExits[] = {
    {"keep", {}, std::nullopt},
    {"off", {"--on-exit", "off"}, Cards{0, 0, 0, 0}},
    {"pattern", {"--on-exit", "pattern", kExitPattern}, Cards{129, 0, 0, 192}},
};

INSTANTIATE_TEST_SUITE_P(Ends, RelayctlOnExit,
                         ::testing::Combine(::testing::ValuesIn(kEndings),
                                            ::testing::ValuesIn(kExits)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                 + std::get<1>(info.param).name;
                         });

// The bench file's interlocks hold for the exit pattern: one that breaks
// them is refused before anything is sent; one that keeps them goes out in
// an order that passes no forbidden state from what the run left.
class RelayctlOnExitBench : public RelayctlOnExit { };

TEST_F(RelayctlOnExitBench, TheExitPatternKeepsTheInterlocks)
{
    const std::string bench = writeFile("bench.toml",
                                        "[relays]\n"
                                        "load_a = \"1.1\"\n"
                                        "load_b = \"2.1\"\n"
                                        "[interlocks]\n"
                                        "loads = [\"load_a\", \"load_b\"]\n");
    // load_b on, then the exit switches it off and load_a on: card 2's frame
    // must go before card 1's.
    const std::string script = writeFile("s.txt", "00000000000000010000000000000000,30\nStop\n");
    const std::string both = "00000001000000010000000000000000";
    for (const std::vector<std::string>& call :
         {std::vector<std::string>{"run", script, "--no-realtime"},
          std::vector<std::string>{"watch", "--timeout", "0.1"}}) {
        SCOPED_TRACE(call[0]);
        const std::size_t eventsBefore = m_sim->events().size();
        auto args = call;
        args.insert(args.end(), {"--bench", bench, "--on-exit", "pattern", both});
        const auto r = relayctl(args);
        EXPECT_EQ(r.status, 11) << r.errors;
        EXPECT_NE(r.errors.find(bench + ": refused: --on-exit pattern \"" + both
                                + "\": interlock \"loads\""),
                  std::string::npos)
            << r.errors;
        ASSERT_TRUE(simCards());
        for (std::size_t i = eventsBefore; i < m_sim->events().size(); ++i)
            EXPECT_TRUE(m_sim->events()[i].kind == "state") << m_sim->events()[i].raw;
    }

    const std::size_t eventsBefore = m_sim->events().size();
    const auto r = relayctl({"run", script, "--no-realtime", "--bench", bench, "--on-exit",
                             "pattern", "00000001000000000000000000000000"});
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_TRUE(simCards());
    const auto frames = framesSince(eventsBefore);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(std::vector<std::string>(frames.begin() + 4, frames.end()),
              (std::vector<std::string>{"2 0", "1 1", "3 0", "4 0"}));
    EXPECT_EQ(relayctl({"show", "--json"}).output, "{\"cards\": [1, 0, 0, 0]}\n");
}

} // namespace
