#pragma once
// Floods for the readers' tests and benchmarks: a line that delivers far more
// than 9600 baud, as only a network line or a pseudo-terminal can.
//
//   TcpFlood   a server on a loopback address (127.0.0.1 or ::1, never any
//              other) that sends random bytes to each client as fast as the
//              connection takes them, one client at a time, and reads
//              nothing; give the reader "tcp://127.0.0.1:PORT" ("[::1]")
//   PtyFlood   a pseudo-terminal whose device side writes random bytes at a
//              given rate; give the reader the slave's path
// Both stop (and join their thread) when the object goes.

#include "tests/support/pty_pair.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace relaybench::testing {

class TcpFlood {
public:
    // Listens on 127.0.0.1 (or ::1 with ipv6) on a free port. Throws
    // std::runtime_error when it cannot.
    explicit TcpFlood(bool ipv6 = false);
    ~TcpFlood();
    TcpFlood(const TcpFlood&) = delete;
    TcpFlood& operator=(const TcpFlood&) = delete;

    int port() const { return m_port; }
    // "tcp://127.0.0.1:PORT" or "tcp://[::1]:PORT".
    std::string url() const;
    // Bytes the connections have taken so far, and clients accepted.
    std::uint64_t bytesSent() const { return m_sent.load(); }
    int clients() const { return m_clients.load(); }

private:
    void serve();

    bool m_ipv6;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::atomic<std::uint64_t> m_sent{0};
    std::atomic<int> m_clients{0};
    std::thread m_thread;
};

class PtyFlood {
public:
    // Writes bytesPerSecond random bytes a second, in slices every 10 ms; a
    // slice the pseudo-terminal has no room for is dropped (its reader is
    // behind).
    explicit PtyFlood(int bytesPerSecond);
    ~PtyFlood();
    PtyFlood(const PtyFlood&) = delete;
    PtyFlood& operator=(const PtyFlood&) = delete;

    const std::string& slavePath() const { return m_pty.slavePath(); }
    std::uint64_t bytesWritten() const { return m_written.load(); }

private:
    void write();

    PtyPair m_pty;
    int m_rate;
    std::atomic<bool> m_stopping{false};
    std::atomic<std::uint64_t> m_written{0};
    std::thread m_thread;
};

} // namespace relaybench::testing
