#pragma once
// ser2net (the Debian package) serving one pseudo-terminal on 127.0.0.1, for
// the end to end tests and benchmarks of network lines: raw TCP or Telnet
// with the COM port option, on a free port it picks, with a configuration it
// writes into a folder of its own. It can be stopped and started again on the
// same port, as a server that goes away in the middle of a run.

#include "tests/support/child_process.h"

#include <optional>
#include <string>

namespace relaybench::testing {

struct Ser2netSetup {
    std::string device; // the pty's slave
    bool rfc2217 = true;
    std::string serialMode = "9600n81"; // the port's settings until a client sets them
    bool chardelay = false; // ser2net's default is true
};

class Ser2netServer {
public:
    // Starts ser2net and waits (up to 5 s) until it listens. Throws
    // std::runtime_error when it does not.
    explicit Ser2netServer(Ser2netSetup setup);
    ~Ser2netServer();
    Ser2netServer(const Ser2netServer&) = delete;
    Ser2netServer& operator=(const Ser2netServer&) = delete;

    int port() const { return m_port; }
    // "rfc2217://127.0.0.1:PORT" or "tcp://127.0.0.1:PORT".
    std::string url() const;
    // Ends ser2net (SIGTERM) and waits for it; its connections close.
    void stop();
    // Starts it again on the same port.
    void start();
    // ser2net's process, for signals such as SIGSTOP (-1 while it is stopped by stop()).
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    // ser2net's own output so far (with -d its log goes there).
    std::string log() const;

    // True when the program is installed here.
    static bool available();

private:
    Ser2netSetup m_setup;
    std::string m_folder;
    int m_port = 0;
    std::optional<ChildProcess> m_child;
};

// A free TCP port on 127.0.0.1 (bound and let go: free a moment later too).
int freeLoopbackPort();
// True while something listens on 127.0.0.1:port (from /proc/net/tcp, without
// connecting: a connection would make ser2net open its device).
bool listeningOn(int port);

} // namespace relaybench::testing
