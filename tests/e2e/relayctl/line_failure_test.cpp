// inputs and watch on a line whose query round cannot be trusted: a network
// server that answers with a text and hangs up (ser2net's "Device open
// failure: ..." when its device does not open), or one that hangs up in the
// middle of the round. Neither may print inputs as if the module had
// answered: the call fails with the port's status, 4.

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;
using relaybench::testing::ProgramResult;
using relaybench::testing::runProgram;
using namespace std::chrono_literals;

namespace {

enum class Serve {
    TextThenClose, // writes a text at once and closes, as ser2net when its device failed
    OneAnswerThenClose, // answers the first query byte, then closes at the second
};

// A TCP server on 127.0.0.1 that serves every connection one way, on a
// thread of its own, until it goes.
class TinyServer {
public:
    explicit TinyServer(Serve how)
        : m_how(how)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0
            || ::listen(m_listen, 8) != 0
            || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~TinyServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    std::string url() const { return "tcp://127.0.0.1:" + std::to_string(m_port); }
    // The bytes each connection sent before it was closed.
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    void serve()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            std::string got;
            if (m_how == Serve::TextThenClose) {
                const std::string text = "Device open failure: Value or name not found\r\n";
                (void)::send(c, text.data(), text.size(), MSG_NOSIGNAL);
            } else {
                // Query 32 gets 0x81 (inputs 1 and 8); the connection closes
                // once the next query byte is in.
                for (int answered = 0; answered < 2 && !m_stop;) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 20) <= 0)
                        continue;
                    char byte;
                    if (::recv(c, &byte, 1, 0) != 1)
                        break;
                    got += byte;
                    if (++answered == 1) {
                        const char answer = static_cast<char>(0x81);
                        (void)::send(c, &answer, 1, MSG_NOSIGNAL);
                    }
                }
            }
            {
                // Kept before the close: the close ends the caller's round,
                // and the test reads what came as soon as the caller is done.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_received.push_back(got);
            }
            ::close(c);
        }
    }

    Serve m_how;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_received;
};

struct RoundRow {
    const char* name;
    Serve serve;
    std::vector<std::string> call;
    // The reasons it may give: a text is read as stray bytes when it is there
    // before the close is seen, else the close is seen first.
    std::vector<std::string> says;
};

void PrintTo(const RoundRow& row, std::ostream* os)
{
    *os << row.name;
}

class RelayctlUntrustedRound : public ::testing::TestWithParam<RoundRow> {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "relayctl-round-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_runtime = pattern;
    }
    void TearDown() override { fs::remove_all(m_runtime); }
    std::string m_runtime;
};

TEST_P(RelayctlUntrustedRound, FailsWithThePortStatusAndPrintsNoInputs)
{
    TinyServer server(GetParam().serve);
    std::vector<std::string> args{"--port", server.url(), "--json"};
    args.insert(args.end(), GetParam().call.begin(), GetParam().call.end());
    const ProgramResult r = runProgram(
        RELAYCTL_PATH, args,
        {{"XDG_RUNTIME_DIR", m_runtime}, {"RELAYBENCH_COM1", "/nonexistent/relayctl-com1"}}, 20s);
    EXPECT_EQ(r.status, 4) << r.errors;
    EXPECT_EQ(r.output, "");
    bool gaveAReason = false;
    for (const auto& reason : GetParam().says)
        gaveAReason = gaveAReason
            || r.errors.find("relayctl: port " + server.url() + ": " + reason) != std::string::npos;
    EXPECT_TRUE(gaveAReason) << r.errors;
    EXPECT_NE(r.errors.find("no inputs read"), std::string::npos) << r.errors;
    if (GetParam().serve == Serve::OneAnswerThenClose) {
        const auto got = server.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "\x20\x21"); // queries 32 and 33, then the close
    }
}

const RoundRow kRounds[] = {
    {"inputs_text_then_close",
     Serve::TextThenClose,
     {"inputs"},
     {"the line carries bytes that are not the input module's after its answers (\"c\"",
      "the line hung up during the query round"}},
    {"inputs_hang_up_within_the_round",
     Serve::OneAnswerThenClose,
     {"inputs"},
     {"the line hung up during the query round"}},
    {"watch_hang_up_within_the_round",
     Serve::OneAnswerThenClose,
     {"watch", "--timeout", "5"},
     {"the line hung up during the query round"}},
};

INSTANTIATE_TEST_SUITE_P(Rounds, RelayctlUntrustedRound, ::testing::ValuesIn(kRounds),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
