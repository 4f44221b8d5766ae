/*
 * Both floods cycle through one shared 64 KiB block of random bytes, and each keeps its own offset
 * into it on its own thread. TcpFlood's thread blocks in poll on a stop pipe and on either the
 * listening socket or the one connected client. Its destructor wakes it by writing into that pipe.
 * PtyFlood's thread wakes at 10 ms deadlines on the monotonic clock and checks an atomic flag that
 * its destructor sets. The byte and client counts are atomics, so a test can read them while the
 * thread runs.
 */
#include "tests/support/line_flood.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace relaybench::testing {

namespace {

// Random bytes, made once: a flood repeats them.
const std::vector<unsigned char>& randomBytes()
{
    // The block is built once, on the first call; the fixed seed gives the same bytes in every
    // run.
    static const std::vector<unsigned char> bytes = [] {
        std::mt19937 random(26);
        std::uniform_int_distribution<int> byte(0, 255);
        std::vector<unsigned char> b(64 * 1024);
        for (auto& c : b)
            c = static_cast<unsigned char>(byte(random));
        return b;
    }();
    return bytes;
}

} // namespace

TcpFlood::TcpFlood(bool ipv6)
    : m_ipv6(ipv6)
{
    m_listen = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_listen < 0)
        throw std::runtime_error("flood: no socket");
    // The zeroed address leaves the port at 0, so bind takes any free port and getsockname reports
    // which one.
    sockaddr_storage address{};
    socklen_t size;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        size = sizeof *a;
    }
    if (::bind(m_listen, reinterpret_cast<sockaddr*>(&address), size) != 0
        || ::listen(m_listen, 4) != 0
        || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(m_listen);
        throw std::runtime_error("flood: cannot listen on the loopback address");
    }
    m_port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (::pipe2(m_stop, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(m_listen);
        throw std::runtime_error("flood: no pipe");
    }
    randomBytes();
    m_thread = std::thread([this] { serve(); });
}

TcpFlood::~TcpFlood()
{
    const char byte = 1;
    // This byte wakes serve() from its unbounded poll; without it the loop never ends and join()
    // never returns.
    [[maybe_unused]] const auto n = ::write(m_stop[1], &byte, 1);
    m_thread.join();
    ::close(m_listen);
    ::close(m_stop[0]);
    ::close(m_stop[1]);
}

std::string TcpFlood::url() const
{
    return std::string("tcp://") + (m_ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(m_port);
}

void TcpFlood::serve()
{
    const auto& bytes = randomBytes();
    int client = -1;
    std::size_t at = 0;
    for (;;) {
        // While a client is connected, only that client is watched, for room to write. Further
        // connections wait in the listen backlog of 4 until it goes.
        pollfd p[2] = {{m_stop[0], POLLIN, 0},
                       {client >= 0 ? client : m_listen,
                        static_cast<short>(client >= 0 ? POLLOUT : POLLIN), 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR)
            break;
        if (p[0].revents)
            break;
        if (client < 0) {
            client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client >= 0)
                ++m_clients;
            continue;
        }
        if (p[1].revents & (POLLERR | POLLHUP)) {
            ::close(client);
            client = -1;
            continue;
        }
        // At most 16 KiB, and never past the block's end: with at at 60 KiB only 4 KiB is offered,
        // and a full send wraps the offset to 0.
        const std::size_t n = std::min<std::size_t>(16 * 1024, bytes.size() - at);
        // MSG_NOSIGNAL turns a vanished client into an EPIPE error rather than a SIGPIPE. Any
        // error besides a full buffer or an interruption drops the client, and the next pass
        // listens for a new one.
        const ssize_t sent = ::send(client, bytes.data() + at, n, MSG_NOSIGNAL);
        if (sent > 0) {
            m_sent += static_cast<std::uint64_t>(sent);
            at = (at + static_cast<std::size_t>(sent)) % bytes.size();
        } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            ::close(client);
            client = -1;
        }
    }
    if (client >= 0)
        ::close(client);
}

PtyFlood::PtyFlood(int bytesPerSecond)
    : m_rate(bytesPerSecond)
{
    ::fcntl(m_pty.masterFd(), F_SETFL, ::fcntl(m_pty.masterFd(), F_GETFL) | O_NONBLOCK);
    randomBytes();
    m_thread = std::thread([this] { write(); });
}

PtyFlood::~PtyFlood()
{
    m_stopping = true;
    m_thread.join();
}

void PtyFlood::write()
{
    const auto& bytes = randomBytes();
    constexpr long kSliceNs = 10'000'000;
    // This is the number of bytes per 10 ms slice: 115200 bytes a second gives 1152 a slice, and a
    // rate under 100 gives 0, so nothing is written.
    const std::size_t slice = static_cast<std::size_t>(m_rate) / 100;
    std::size_t at = 0;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!m_stopping) {
        std::size_t left = slice;
        while (left > 0) {
            // A write is split at the block's end: at 65000 with 1152 left, 536 bytes go now and
            // the rest starts again from offset 0.
            const std::size_t n = std::min(left, bytes.size() - at);
            const ssize_t w = ::write(m_pty.masterFd(), bytes.data() + at, n);
            if (w <= 0)
                break; // full: the reader is behind, the rest of the slice is dropped
            m_written += static_cast<std::uint64_t>(w);
            at = (at + static_cast<std::size_t>(w)) % bytes.size();
            left -= static_cast<std::size_t>(w);
        }
        // Each deadline advances from the previous deadline, not from now, so time spent writing
        // or oversleeping does not lower the average rate.
        next.tv_nsec += kSliceNs;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

} // namespace relaybench::testing
