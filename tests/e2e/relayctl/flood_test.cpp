// relayctl watch on a line that floods: random bytes from a server on the
// loopback address, as fast as the connection takes them, and a
// pseudo-terminal written at 360 KB/s. watch must end at its timeout with what
// it read, end soon after a stop signal, and let go of the line's lock with it.
// The times asserted are loose (a frozen reader ran on for many seconds);
// the measured ones are the benchmark's (reader_flood_bench).

#include "relayctl/command_line.h"
#include "relayctl/line_keys.h"
#include "relayctl/state_store.h"
#include "tests/support/child_process.h"
#include "tests/support/line_flood.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::ChildProcess;
using relaybench::testing::ChildStreams;
using relaybench::testing::PtyFlood;
using relaybench::testing::TcpFlood;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

enum class FloodKind { TcpIpv4, TcpIpv6, Pty360k };

struct FloodRow {
    const char* name;
    FloodKind kind;
};

void PrintTo(const FloodRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlFlood : public ::testing::TestWithParam<FloodRow> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-flood-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
        switch (GetParam().kind) {
        case FloodKind::TcpIpv4:
            m_tcp.emplace(false);
            m_port = m_tcp->url();
            break;
        case FloodKind::TcpIpv6:
            try {
                m_tcp.emplace(true);
            } catch (const std::exception& e) {
                GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
            }
            m_port = m_tcp->url();
            break;
        case FloodKind::Pty360k:
            m_pty.emplace(360'000);
            m_port = m_pty->slavePath();
            break;
        }
    }
    void TearDown() override
    {
        m_child.reset();
        m_tcp.reset();
        m_pty.reset();
        if (!m_runtime.empty())
            fs::remove_all(m_runtime);
    }

    // Starts relayctl --port PORT watch ARGS, its output into files.
    void startWatch(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--port", m_port, "watch"});
        const int out = ::open((m_runtime + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open((m_runtime + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(out, 0);
        ASSERT_GE(err, 0);
        m_child.emplace(
            RELAYCTL_PATH, args,
            std::map<std::string, std::string>{{"XDG_RUNTIME_DIR", m_runtime},
                                               {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"}},
            ChildStreams{-1, out, err, {}});
        ::close(out);
        ::close(err);
    }
    std::string file(const std::string& name) const
    {
        std::ifstream in(m_runtime + "/" + name);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The lock file of the line watch holds.
    std::string lockPath() const
    {
        std::string error;
        const auto port = relayctl::parsePortName(m_port, error);
        EXPECT_TRUE(port) << error;
        const auto keys = relayctl::lineKeys(*port, error);
        EXPECT_TRUE(keys && keys->size() == 1) << error;
        return m_runtime + "/relaybench/" + relayctl::fileStem(keys ? keys->front() : "") + ".lock";
    }

    std::string m_runtime;
    std::string m_port;
    std::optional<TcpFlood> m_tcp;
    std::optional<PtyFlood> m_pty;
    std::optional<ChildProcess> m_child;
};

TEST_P(RelayctlFlood, WatchEndsAtItsTimeoutWithWhatItRead)
{
    const auto start = Clock::now();
    startWatch({"--timeout", "2"});
    const auto status = m_child->waitForExit(30s);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(status) << "watch ran on past its timeout under the flood";
    EXPECT_EQ(*status, 0) << file("err");
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s) << "the timeout was 2 s";
    // It read the flood: random bytes switch inputs as reports would.
    EXPECT_NE(file("out").find(" input "), std::string::npos) << file("err");
}

TEST_P(RelayctlFlood, WatchEndsSoonAfterAStopSignalAndLetsGoOfTheLine)
{
    startWatch({"--timeout", "60"});
    // Reading: its first events are out.
    const auto readingBy = Clock::now() + 20s;
    while (file("out").find(" input ") == std::string::npos && Clock::now() < readingBy
           && m_child->running())
        std::this_thread::sleep_for(10ms);
    ASSERT_NE(file("out").find(" input "), std::string::npos) << file("err");
    ASSERT_TRUE(m_child->running());

    const int lock = ::open(lockPath().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock, 0) << lockPath();
    EXPECT_NE(::flock(lock, LOCK_EX | LOCK_NB), 0) << "watch does not hold the line";

    const auto signalled = Clock::now();
    m_child->signal(SIGTERM);
    while (::flock(lock, LOCK_EX | LOCK_NB) != 0 && Clock::now() - signalled < 10s)
        std::this_thread::sleep_for(1ms);
    const auto freed = Clock::now() - signalled;
    ::close(lock);
    const auto status = m_child->waitForExit(10s);
    ASSERT_TRUE(status) << "watch ignored SIGTERM under the flood";
    EXPECT_EQ(*status, 128 + SIGTERM) << file("err");
    EXPECT_LT(freed, 1s) << "the line's lock was held on after the signal";
}

const FloodRow kFloods[] = {
    {"tcp_random_bytes_127_0_0_1", FloodKind::TcpIpv4},
    {"tcp_random_bytes_ipv6_loopback", FloodKind::TcpIpv6},
    {"pty_360_kilobytes_a_second", FloodKind::Pty360k},
};

INSTANTIATE_TEST_SUITE_P(Floods, RelayctlFlood, ::testing::ValuesIn(kFloods),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
