/*
 * Runs ser2net as a child that serves a serial device on a free loopback port, over plain TCP or
 * RFC 2217. The constructor writes a YAML configuration into a fresh temporary folder and calls
 * start(). start() launches the child with its output going to a log file in that folder, then
 * waits until the port is listening. stop() ends the child, and the destructor also removes the
 * folder.
 */
#include "tests/support/ser2net_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace relaybench::testing {

int freeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Binding to port 0 lets the kernel choose a port; the socket is then closed, so the caller
    // gets only the number.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0
        || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        if (fd >= 0)
            close(fd);
        throw std::runtime_error("no free port on 127.0.0.1");
    }
    close(fd);
    return ntohs(a.sin_port);
}

bool listeningOn(int port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line); // header
    char wanted[32];
    // This is the local address column as the file writes it, with the port as four uppercase hex
    // digits: port 5000 gives a suffix of ":1388".
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == wanted && state == "0A")
            return true;
    }
    return false;
}

// Where the package puts it: /usr/sbin is not in every user's PATH.
static const char* ser2netPath()
{
    for (const char* path : {"/usr/sbin/ser2net", "/usr/bin/ser2net", "/usr/local/sbin/ser2net"})
        if (access(path, X_OK) == 0)
            return path;
    return nullptr;
}

bool Ser2netServer::available()
{
    return ser2netPath() != nullptr;
}

Ser2netServer::Ser2netServer(Ser2netSetup setup)
    : m_setup(std::move(setup))
{
    char pattern[] = "/tmp/relaybench-ser2net-XXXXXX";
    if (!mkdtemp(pattern))
        throw std::runtime_error("no folder for ser2net's configuration");
    m_folder = pattern;
    m_port = freeLoopbackPort();
    std::ofstream config(m_folder + "/ser2net.yaml");
    config << "connection: &line\n"
           << "  accepter: " << (m_setup.rfc2217 ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
           << m_port << "\n"
           << "  connector: serialdev," << m_setup.device << "," << m_setup.serialMode << ",local\n"
           << "  options:\n"
           << "    chardelay: " << (m_setup.chardelay ? "true" : "false") << "\n"
           << "    kickolduser: true\n";
    config.close();
    start();
}

Ser2netServer::~Ser2netServer()
{
    stop();
    std::error_code ignored;
    // Errors while removing the folder are ignored, so this step never throws from the destructor.
    std::filesystem::remove_all(m_folder, ignored);
}

std::string Ser2netServer::url() const
{
    return std::string(m_setup.rfc2217 ? "rfc2217" : "tcp")
        + "://127.0.0.1:" + std::to_string(m_port);
}

void Ser2netServer::start()
{
    // While a child is running, a second start() does nothing.
    if (m_child)
        return;
    if (!available())
        throw std::runtime_error("ser2net is not installed");
    const int log = open((m_folder + "/ser2net.log").c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ChildStreams streams;
    streams.out = log;
    streams.err = log;
    // -d: foreground, log on standard output; -u: no UUCP lock files.
    m_child.emplace(ser2netPath(),
                    std::vector<std::string>{"-d", "-u", "-c", m_folder + "/ser2net.yaml"},
                    std::map<std::string, std::string>{}, streams);
    if (log >= 0)
        close(log);
    // Checks /proc/net/tcp every 10 ms for up to 5 s. If the child exits early or time runs out,
    // it throws with the log so far.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!listeningOn(m_port)) {
        if (std::chrono::steady_clock::now() > deadline || !m_child->running())
            throw std::runtime_error("ser2net did not start listening: " + this->log());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Ser2netServer::stop()
{
    if (!m_child)
        return;
    m_child->signal(SIGTERM);
    // Waits up to 5 s for the exit after SIGTERM; reset() then leaves any further stopping to
    // ChildProcess's destruction.
    m_child->waitForExit(std::chrono::seconds(5));
    m_child.reset();
}

std::string Ser2netServer::log() const
{
    std::ifstream in(m_folder + "/ser2net.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace relaybench::testing
