// Network line names, connecting, and the line over a loopback server that the
// test plays: negotiation, escaping both ways, refusals and hang-ups.
#include "seriallib/net_line.h"
#include "tests/unit/seriallib/telnet_bytes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct AddressCase {
    const char* name;
    const char* text;
    int result; // kNetNotNetwork, a scheme, or -1
    const char* host;
    const char* port;
};

void PrintTo(const AddressCase& c, std::ostream* os)
{
    *os << c.name;
}

const AddressCase kAddressCases[] = {
    {"device_path", "/dev/ttyUSB0", kNetNotNetwork, "", ""},
    {"empty", "", kNetNotNetwork, "", ""},
    {"rfc2217_ipv4", "rfc2217://192.168.1.20:3001", kNetRfc2217, "192.168.1.20", "3001"},
    {"raw_host_name", "tcp://lab-pc.example.org:2000", kNetRaw, "lab-pc.example.org", "2000"},
    {"scheme_in_capitals", "RFC2217://host:1", kNetRfc2217, "host", "1"},
    {"ipv6_loopback", "rfc2217://[::1]:5000", kNetRfc2217, "::1", "5000"},
    {"ipv6_with_zone", "tcp://[fe80::1%eth0]:65535", kNetRaw, "fe80::1%eth0", "65535"},
    {"ipv6_mapped_ipv4", "tcp://[::ffff:127.0.0.1]:7", kNetRaw, "::ffff:127.0.0.1", "7"},
    {"ipv6_without_brackets", "tcp://::1:5000", -1, "", ""},
    {"ipv6_host_port_without_brackets", "tcp://fe80::1:5000", -1, "", ""},
    {"ipv6_unclosed", "tcp://[::1:5000", -1, "", ""},
    {"ipv6_not_an_address", "tcp://[abc]:5000", -1, "", ""},
    {"ipv6_empty_zone", "tcp://[fe80::1%]:5000", -1, "", ""},
    {"no_port", "rfc2217://host", -1, "", ""},
    {"empty_port", "rfc2217://host:", -1, "", ""},
    {"port_zero", "rfc2217://host:0", -1, "", ""},
    {"port_too_big", "rfc2217://host:65536", -1, "", ""},
    {"port_leading_zero", "rfc2217://host:0080", -1, "", ""},
    {"port_six_digits", "rfc2217://host:100000", -1, "", ""},
    {"path_after_port", "rfc2217://host:2000/", -1, "", ""},
    {"blank_in_host", "tcp://my host:2000", -1, "", ""},
    {"no_host", "tcp://:2000", -1, "", ""},
    {"user_part", "tcp://user@host:2000", -1, "", ""},
};

class NetAddressTable : public ::testing::TestWithParam<AddressCase> { };

TEST_P(NetAddressTable, NameIsReadOrRefusedWithAReason)
{
    const AddressCase& c = GetParam();
    NetAddress a{};
    const char* why = nullptr;
    const int result = netAddressParse(c.text, &a, &why);
    EXPECT_EQ(result, c.result);
    if (result > 0) {
        EXPECT_EQ(std::string(a.host), c.host);
        EXPECT_EQ(std::string(a.port), c.port);
        EXPECT_EQ(a.scheme, result);
    } else if (result < 0) {
        ASSERT_NE(why, nullptr);
        EXPECT_GT(std::string(why).size(), 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NetAddressTable, ::testing::ValuesIn(kAddressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A loopback listener that the test drives: the library's far end.
class Listener {
public:
    explicit Listener(int family = AF_INET)
    {
        m_fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage s{};
        socklen_t n;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            n = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            n = sizeof *a;
        }
        m_ok = m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&s), n) == 0
            && listen(m_fd, 4) == 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&s), &n) == 0;
        m_port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&s)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&s)->sin6_port);
    }
    ~Listener()
    {
        if (m_peer >= 0)
            close(m_peer);
        if (m_fd >= 0)
            close(m_fd);
    }
    bool ok() const { return m_ok; }
    std::string port() const { return std::to_string(m_port); }
    // Accepts the library's connection (waits up to 3 s).
    bool accept()
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, 3000) != 1)
            return false;
        m_peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer >= 0;
    }
    void send(const Bytes& b)
    {
        ASSERT_EQ(::send(m_peer, b.data(), b.size(), MSG_NOSIGNAL), (ssize_t)b.size());
    }
    // What came from the library, until it has been quiet for quietMs.
    Bytes receive(int quietMs = 100)
    {
        Bytes all;
        for (;;) {
            pollfd p{m_peer, POLLIN, 0};
            if (poll(&p, 1, quietMs) != 1)
                return all;
            unsigned char buffer[512];
            const ssize_t n = recv(m_peer, buffer, sizeof buffer, 0);
            if (n <= 0)
                return all;
            all.insert(all.end(), buffer, buffer + n);
        }
    }
    void closePeer()
    {
        close(m_peer);
        m_peer = -1;
    }
    void stopListening()
    {
        close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_peer = -1;
    int m_port = 0;
    bool m_ok = false;
};

NetAddress address(const std::string& text)
{
    NetAddress a{};
    const char* why = nullptr;
    EXPECT_GT(netAddressParse(text.c_str(), &a, &why), 0) << text;
    return a;
}

int connectTo(const std::string& text, const char** why, int* err)
{
    const NetAddress a = address(text);
    return netConnect(&a, 1500, nullptr, why, err);
}

TEST(NetConnect, RefusedWhenNothingListens)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    const std::string port = l.port();
    l.stopListening();
    const char* why = nullptr;
    int err = 0;
    EXPECT_EQ(connectTo("tcp://127.0.0.1:" + port, &why, &err), -1);
    EXPECT_EQ(err, ECONNREFUSED);
    EXPECT_NE(std::string(why).find("refused"), std::string::npos) << why;
}

TEST(NetConnect, UnknownHostIsNotFound)
{
    const char* why = nullptr;
    int err = 0;
    // .invalid never resolves (reserved for exactly this).
    EXPECT_EQ(connectTo("tcp://no-such-host.invalid:2000", &why, &err), -1);
    EXPECT_NE(why, nullptr);
}

// "localhost" may give ::1 first; with the listener on 127.0.0.1 alone, the
// library must go on to the host's next address.
TEST(NetConnect, HostNameReachesTheListenerOnAnyOfItsAddresses)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    const char* why = nullptr;
    int err = 0;
    const int fd = connectTo("tcp://localhost:" + l.port(), &why, &err);
    ASSERT_GE(fd, 0) << why;
    EXPECT_TRUE(l.accept());
    close(fd);
}

TEST(NetConnect, Ipv6Literal)
{
    Listener l(AF_INET6);
    if (!l.ok())
        GTEST_SKIP() << "no IPv6 loopback here";
    const char* why = nullptr;
    int err = 0;
    const int fd = connectTo("tcp://[::1]:" + l.port(), &why, &err);
    ASSERT_GE(fd, 0) << why;
    EXPECT_TRUE(l.accept());
    close(fd);
}

// ---- the line --------------------------------------------------------------

using namespace seriallibtest;

Bytes ack(std::initializer_list<unsigned char> payload)
{
    Bytes b{IAC, SB, kTelnetComPort};
    b.insert(b.end(), payload);
    b.insert(b.end(), {IAC, SE});
    return b;
}

Bytes serverAnswers(unsigned char stop)
{
    Bytes b{IAC, WILL, 0, IAC, DO, 0, IAC, DO, kTelnetComPort};
    for (const Bytes& a :
         {ack({101, 0, 0, 0x25, 0x80}), ack({102, 8}), ack({103, 1}), ack({104, stop})})
        b.insert(b.end(), a.begin(), a.end());
    return b;
}

// Opens the line in a thread while the test plays the server with `serve`.
struct Opened {
    int ok;
    const char* why;
    int err;
};

Opened openWhileServing(NetLine& line, Listener& l, const std::string& url,
                        TelnetLineSettings settings, std::function<void()> serve,
                        int negotiateMs = 1500)
{
    Opened result{};
    const NetAddress a = address(url + l.port());
    std::thread opener([&] {
        result.ok = netLineOpen(&line, &a, &settings, 1500, negotiateMs, nullptr, &result.why,
                                &result.err);
    });
    if (l.accept())
        serve();
    opener.join();
    return result;
}

// The line's bytes until none is there (after at most waitMs for the first) or it hung up.
Bytes readLineBytes(NetLine& line, int waitMs = 2000)
{
    Bytes got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (std::chrono::steady_clock::now() < end) {
        unsigned char buffer[64];
        const ssize_t n = netLineRead(&line, buffer, sizeof buffer);
        if (n > 0) {
            got.insert(got.end(), buffer, buffer + n);
            continue;
        }
        if (n == 0 || !got.empty())
            break;
        EXPECT_EQ(errno, EAGAIN);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return got;
}

TEST(NetLine, Rfc2217NegotiatesThenCarriesFramesWith255BothWays)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    Bytes fromClient;
    const Opened o = openWhileServing(line, l, "rfc2217://127.0.0.1:", {9600, 8, 'N', 2}, [&] {
        fromClient = l.receive();
        // A byte of data before the line is ready is dropped, like stale input.
        l.send({0x42});
        const Bytes answers = serverAnswers(2);
        // The answers torn in three reads.
        l.send(Bytes(answers.begin(), answers.begin() + 10));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.send(Bytes(answers.begin() + 10, answers.begin() + 20));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        l.send(Bytes(answers.begin() + 20, answers.end()));
    });
    ASSERT_EQ(o.ok, 1) << o.why;
    ASSERT_GE(fromClient.size(), 15u);
    EXPECT_EQ(Bytes(fromClient.begin(), fromClient.begin() + 15),
              (Bytes{IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44}));

    const Bytes frame{27, 4, 64, 255, 0};
    EXPECT_EQ(netLineWrite(&line, frame.data(), frame.size()), 5);
    Bytes wire = l.receive();
    // The settings (sent on acceptance) may still be in flight: the frame is
    // at the end, followed by the query that asks the server to confirm it.
    const Bytes expected{27, 4, 64, 255, 255, 0, IAC, SB, kTelnetComPort, 1, 0, 0, 0, 0, IAC, SE};
    ASSERT_GE(wire.size(), expected.size());
    EXPECT_EQ(Bytes(wire.end() - expected.size(), wire.end()), expected);

    l.send({0xA5, IAC, IAC, 0x21, IAC, DO, 24});
    EXPECT_EQ(readLineBytes(line), (Bytes{0xA5, 0xFF, 0x21}));
    EXPECT_EQ(l.receive(), (Bytes{IAC, kTelnetWont, 24})) << "unknown option refused";
    netLineClose(&line, 0);
}

// A server that sends nothing but Telnet commands: one read takes a bounded
// share of them and gives "nothing now", so a server that never stops cannot
// hold the reader. 32 KiB of NOPs wait; one read leaves most of them.
TEST(NetLine, ServerSendingOnlyCommandsDoesNotHoldTheReader)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const Opened o = openWhileServing(line, l, "rfc2217://127.0.0.1:", {9600, 8, 'N', 1}, [&] {
        l.receive();
        l.send(serverAnswers(1));
    });
    ASSERT_EQ(o.ok, 1) << o.why;
    Bytes nops;
    for (int i = 0; i < 16384; ++i)
        nops.insert(nops.end(), {IAC, kTelnetNop});
    l.send(nops);
    int waiting = 0;
    for (int i = 0; i < 100 && waiting < static_cast<int>(nops.size()); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ioctl(line.fd, FIONREAD, &waiting);
    }
    ASSERT_EQ(waiting, static_cast<int>(nops.size()));
    unsigned char buffer[16];
    errno = 0;
    EXPECT_EQ(netLineRead(&line, buffer, sizeof buffer), -1);
    EXPECT_EQ(errno, EAGAIN);
    ioctl(line.fd, FIONREAD, &waiting);
    EXPECT_GT(waiting, static_cast<int>(nops.size()) / 2) << "one read took them all";
    netLineClose(&line, 1);
}

// What an RFC 2217 server has not confirmed reading counts as pending, as a
// device driver's output queue; a server that never confirms anything is not
// held to it. Two frames go out; the server answers the query after each or
// not; pending is read until it is what the row expects (the server's answers
// are read by netLinePending itself: the program may never read).
struct ConfirmCase {
    const char* name;
    bool answerFirst;
    bool answerSecond;
    size_t pendingAfterSecond;
};

void PrintTo(const ConfirmCase& c, std::ostream* os)
{
    *os << c.name;
}

const ConfirmCase kConfirmCases[] = {
    {"server_confirms_both", true, true, 0},
    {"server_stops_reading_after_the_first", true, false, 5},
    {"server_never_confirms", false, false, 0},
};

class NetLineConfirm : public ::testing::TestWithParam<ConfirmCase> { };

// Pending, once it is `want` or 2 s have passed.
size_t pendingBecomes(NetLine& line, size_t want)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    size_t got = netLinePending(&line);
    while (got != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got = netLinePending(&line);
    }
    return got;
}

TEST_P(NetLineConfirm, PendingIsWhatTheServerHasNotConfirmed)
{
    const ConfirmCase& c = GetParam();
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const Opened o = openWhileServing(line, l, "rfc2217://127.0.0.1:", {9600, 8, 'N', 2}, [&] {
        l.receive();
        l.send(serverAnswers(2));
    });
    ASSERT_EQ(o.ok, 1) << o.why;
    l.receive(); // the settings sent on acceptance
    const Bytes query{IAC, SB, kTelnetComPort, 1, 0, 0, 0, 0, IAC, SE};
    const Bytes report = ack({101, 0, 0, 0x25, 0x80});

    const Bytes first{27, 1, 64, 1, 0};
    ASSERT_EQ(netLineWrite(&line, first.data(), first.size()), 5);
    const Bytes wire = l.receive();
    ASSERT_GE(wire.size(), query.size());
    EXPECT_EQ(Bytes(wire.end() - query.size(), wire.end()), query);
    if (c.answerFirst)
        l.send(report);
    EXPECT_EQ(pendingBecomes(line, 0), 0u) << "the first frame confirmed, or nothing ever is";

    const Bytes second{27, 2, 64, 2, 0};
    ASSERT_EQ(netLineWrite(&line, second.data(), second.size()), 5);
    // One query at a time: the next goes only once the last is answered.
    Bytes expectedWire = second;
    if (c.answerFirst)
        expectedWire.insert(expectedWire.end(), query.begin(), query.end());
    EXPECT_EQ(l.receive(), expectedWire);
    if (c.answerSecond)
        l.send(report);
    EXPECT_EQ(pendingBecomes(line, c.pendingAfterSecond), c.pendingAfterSecond);
    if (c.pendingAfterSecond > 0) {
        // The server reads again: confirmed, nothing pending.
        l.send(report);
        EXPECT_EQ(pendingBecomes(line, 0), 0u);
    }
    netLineClose(&line, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, NetLineConfirm, ::testing::ValuesIn(kConfirmCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A server whose port had 2 KiB waiting (a device that talked before anyone
// listened) sends them ahead of its answers: they are dropped as stale input
// and the answers behind them are still read in time.
TEST(NetLine, DataAheadOfTheAnswersDoesNotHideThem)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const auto start = std::chrono::steady_clock::now();
    const Opened o = openWhileServing(line, l, "rfc2217://127.0.0.1:", {9600, 8, 'N', 1}, [&] {
        l.receive();
        l.send(Bytes(2048, 0x41));
        l.send(serverAnswers(1));
    });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(o.ok, 1) << o.why;
    EXPECT_LT(took, std::chrono::milliseconds(1000)) << "not the negotiation time running out";
    unsigned char buffer[16];
    errno = 0;
    EXPECT_EQ(netLineRead(&line, buffer, sizeof buffer), -1) << "the stale bytes were dropped";
    EXPECT_EQ(errno, EAGAIN);
    netLineClose(&line, 1);
}

TEST(NetLine, RawCarriesBytesUnchanged)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const Opened o = openWhileServing(line, l, "tcp://127.0.0.1:", {9600, 8, 'N', 1}, [] {});
    ASSERT_EQ(o.ok, 1) << o.why;
    const Bytes bytes{27, 1, 64, 255, 0, 255, 255};
    EXPECT_EQ(netLineWrite(&line, bytes.data(), bytes.size()), 7);
    EXPECT_EQ(l.receive(), bytes);
    l.send({255, 0, 255});
    EXPECT_EQ(readLineBytes(line), (Bytes{255, 0, 255}));
    netLineClose(&line, 0);
}

TEST(NetLine, ServerThatNeverAnswersTheNegotiationIsRefusedInTime)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const Opened o = openWhileServing(
        line, l, "rfc2217://127.0.0.1:", {9600, 8, 'N', 2}, [&] { l.receive(); }, 300);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(std::string(o.why).find("not answered"), std::string::npos) << o.why;
    EXPECT_EQ(line.fd, -1);
}

TEST(NetLine, ServerThatClosesDuringTheNegotiationIsRefused)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const Opened o = openWhileServing(line, l, "rfc2217://127.0.0.1:", {9600, 8, 'N', 2},
                                      [&] { l.closePeer(); });
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(std::string(o.why).find("closed"), std::string::npos) << o.why;
}

TEST(NetLine, ServerGoneIsAHangUpForReadAndWrite)
{
    Listener l;
    ASSERT_TRUE(l.ok());
    NetLine line;
    const Opened o = openWhileServing(line, l, "tcp://127.0.0.1:", {9600, 8, 'N', 1}, [] {});
    ASSERT_EQ(o.ok, 1) << o.why;
    l.send({7});
    l.closePeer();
    EXPECT_EQ(readLineBytes(line), (Bytes{7})) << "what came before the close is still read";
    unsigned char b = 1;
    EXPECT_EQ(netLineRead(&line, &b, 1), 0) << "hung up, as read(2) says it";
    EXPECT_EQ(netLineWrite(&line, &b, 1), -1);
    netLineClose(&line, 1);
}

} // namespace
