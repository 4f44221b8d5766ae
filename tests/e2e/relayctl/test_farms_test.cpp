// The test farm examples as shipped: pdudaemon's localcmdline driver and a
// labgrid ExternalPowerDriver, each calling relayctl (found in PATH, COM1
// pointed at a benchsim line), switch relay card 1 on the simulated bench.

#include "tests/support/benchsim_process.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using relaybench::testing::BenchsimProcess;
using relaybench::testing::runProgram;
using relaybench::testing::SimEvent;
using namespace std::chrono_literals;

namespace {

class TestFarm : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-farm-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        for (const char* name : {"pdudaemon.conf", "labgrid-env.yaml", "test_power_cycle.py"})
            fs::copy_file(fs::path(RELAYBENCH_EXAMPLES) / name, fs::path(m_dir) / name);
        m_sim.emplace();
        // The pdudaemon example names its adapter by a stable name, which a
        // farm replaces by its own adapter's; here that is benchsim's line.
        const std::string conf = m_dir + "/pdudaemon.conf";
        std::string text;
        {
            std::ifstream in(conf);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        const std::string shipped = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
        std::size_t replaced = 0;
        for (std::size_t at; (at = text.find(shipped)) != std::string::npos; ++replaced)
            text.replace(at, shipped.size(), m_sim->slavePath());
        ASSERT_EQ(replaced, 2u) << text;
        std::ofstream(conf, std::ios::trunc) << text;
    }
    void TearDown() override
    {
        m_sim.reset();
        fs::remove_all(m_dir);
    }
    std::map<std::string, std::string> env() const
    {
        const char* path = std::getenv("PATH");
        return {{"PATH",
                 fs::path(RELAYCTL_PATH).parent_path().string() + ":"
                     + (path ? path : "/usr/bin:/bin")},
                {"RELAYBENCH_COM1", m_sim->slavePath()},
                {"XDG_RUNTIME_DIR", m_dir},
                {"PYTHONDONTWRITEBYTECODE", "1"}};
    }
    // Card 1's frames, in order, once the line has settled.
    std::vector<std::string> cardOneFrames()
    {
        EXPECT_TRUE(m_sim->askState());
        std::vector<std::string> bytes;
        for (const auto& e : m_sim->events())
            if (relaybench::testing::eventIs("frame", {"1"})(e) && e.args.size() == 2)
                bytes.push_back(e.args[1]);
        return bytes;
    }

    std::string m_dir;
    std::optional<BenchsimProcess> m_sim;
};

TEST_F(TestFarm, PdudaemonSwitchesTheRelayOfItsPort)
{
    const auto drive = [&](const std::string& request) {
        return runProgram("pdudaemon",
                          {"--conf", m_dir + "/pdudaemon.conf", "--drive", "--hostname", "bench",
                           "--port", "3", "--request", request, "--logfile", "-"},
                          env(), 60s);
    };
    auto r = drive("on");
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    // Port 3 is relay 3 of card 1: bit 2.
    EXPECT_EQ(cardOneFrames(), (std::vector<std::string>{"4"}));
    r = drive("reboot");
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_EQ(cardOneFrames(), (std::vector<std::string>{"4", "0", "4"}));
    // relayctl's failures are not pdudaemon's: its driver ignores the status,
    // so only the log would tell. Nothing failed here.
    EXPECT_EQ(r.output.find("Traceback"), std::string::npos) << r.output;
}

TEST_F(TestFarm, LabgridPowerDriverCyclesTheRelay)
{
    const auto r
        = runProgram("/usr/bin/python3",
                     {"-m", "pytest", "-q", "-p", "no:cacheprovider", "--rootdir", m_dir,
                      "--lg-env", m_dir + "/labgrid-env.yaml", m_dir + "/test_power_cycle.py"},
                     env(), 60s);
    ASSERT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_NE(r.output.find("1 passed"), std::string::npos) << r.output;
    // off, then the cycle: off, on.
    EXPECT_EQ(cardOneFrames(), (std::vector<std::string>{"0", "0", "1"}));
}

} // namespace
