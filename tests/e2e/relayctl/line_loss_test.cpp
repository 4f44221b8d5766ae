// run and watch when their line hangs up: the loss is printed as a line of
// its own (JSON {"line": "lost", ...}), and a line that the serial library
// will not open again ends them with status 12, whatever --on-exit says,
// with the cards recorded as unknown where something was to be sent.

#include "relayctl/state_store.h"
#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
using relaybench::testing::ChildStreams;
using relaybench::testing::eventIs;
using relaybench::testing::runProgram;
using namespace std::chrono_literals;

namespace {

struct LossRow {
    const char* name;
    bool run; // run a looping script; else watch
    std::vector<std::string> option;
    const char* stateAfter; // show --json once it ended
};

void PrintTo(const LossRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlLineLoss : public ::testing::TestWithParam<LossRow> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-loss-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
        // benchsim's line by a stable name, as udev gives an adapter.
        m_link = m_runtime + "/bench-line";
        m_sim.emplace(std::vector<std::string>{"--link", m_link});
    }
    void TearDown() override
    {
        m_sim.reset();
        fs::remove_all(m_runtime);
    }
    std::map<std::string, std::string> env() const
    {
        // No call may reach a real serial port through COMn; the library
        // does not open a lost line again, as before it could.
        return {{"XDG_RUNTIME_DIR", m_runtime},
                {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"},
                {"RELAYBENCH_RECONNECT", "0"}};
    }
    static std::string slurp(const std::string& path)
    {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    }

    std::string m_runtime;
    std::string m_link;
    std::optional<BenchsimProcess> m_sim;
};

TEST_P(RelayctlLineLoss, ALineThatWillNotComeBackEndsTheCallWithItsOwnStatus)
{
    const LossRow& row = GetParam();
    ASSERT_EQ(runProgram(RELAYCTL_PATH,
                         {"--port", m_link, "pattern", "00000000000000000000000000000011"}, env(),
                         20s)
                  .status,
              0);
    const std::string slave = m_sim->slavePath();
    std::vector<std::string> args{"--port", m_link, "--json"};
    if (row.run) {
        const std::string script = m_runtime + "/s.txt";
        std::ofstream(script) << "11000000000000000000000000000000,15\n"
                                 "00110000000000000000000000000000,15\nEndl\n";
        args.insert(args.end(), {"run", script, "--no-realtime"});
    } else {
        args.insert(args.end(), {"watch", "--timeout", "60"});
    }
    args.insert(args.end(), row.option.begin(), row.option.end());
    const std::string outPath = m_runtime + "/out", errPath = m_runtime + "/err";
    std::optional<int> status;
    {
        const int outFd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ChildProcess call(RELAYCTL_PATH, args, env(), ChildStreams{-1, outFd, errFd, ""});
        ::close(outFd);
        ::close(errFd);
        if (row.run) {
            ASSERT_TRUE(m_sim->waitFor(eventIs("frame", {"4", "0"}), 10s));
        } else {
            // Past its query round once it prints an event.
            ASSERT_TRUE(m_sim->waitFor(eventIs("query", {"35"}), 10s));
            m_sim->command("on 3");
            const auto by = std::chrono::steady_clock::now() + 10s;
            while (slurp(outPath).find("\"input\": 3") == std::string::npos
                   && std::chrono::steady_clock::now() < by)
                std::this_thread::sleep_for(2ms);
            ASSERT_NE(slurp(outPath).find("\"input\": 3"), std::string::npos);
        }
        m_sim->command("hangup");
        status = call.waitForExit(10s);
    }
    const std::string out = slurp(outPath), err = slurp(errPath);
    ASSERT_TRUE(status) << "it ran on after the line was gone; " << err;
    EXPECT_EQ(*status, 12) << err;
    EXPECT_NE(out.find("{\"line\": \"lost\", \"time\": \""), std::string::npos) << out;
    EXPECT_NE(out.find("\"port\": \"" + m_link + "\"}\n"), std::string::npos) << out;
    EXPECT_NE(err.find("relayctl: the line " + m_link
                       + " hung up and will not come back (the serial library does not open it "
                         "again)"),
              std::string::npos)
        << err;
    // The state is kept for the device the name led to when the call began.
    const auto shown
        = runProgram(RELAYCTL_PATH, {"--port", slave, "show", "--json"}, env(), 20s).output;
    EXPECT_EQ(shown, row.stateAfter);
}

const LossRow kLosses[] = {
    {"run_keep", true, {}, "{\"cards\": [null, null, null, null]}\n"},
    {"run_on_exit_off", true, {"--on-exit", "off"}, "{\"cards\": [null, null, null, null]}\n"},
    {"watch_keep", false, {}, "{\"cards\": [0, 0, 0, 3]}\n"},
    {"watch_on_exit_off", false, {"--on-exit", "off"}, "{\"cards\": [null, null, null, null]}\n"},
};

INSTANTIATE_TEST_SUITE_P(Losses, RelayctlLineLoss, ::testing::ValuesIn(kLosses),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
