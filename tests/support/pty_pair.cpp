#include "pty_pair.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace relaybench::testing {

PtyPair::PtyPair()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        throw std::runtime_error("cannot create a pseudo-terminal");
    m_slavePath = ptsname(m_master);
    m_heldSlave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_heldSlave < 0)
        throw std::runtime_error("cannot open " + m_slavePath);
    termios raw{};
    tcgetattr(m_heldSlave, &raw);
    cfmakeraw(&raw);
    tcsetattr(m_heldSlave, TCSANOW, &raw);
}

PtyPair::~PtyPair()
{
    if (m_heldSlave >= 0)
        ::close(m_heldSlave);
    if (m_master >= 0)
        ::close(m_master);
}

void PtyPair::write(const std::vector<int>& bytes)
{
    for (int b : bytes) {
        const unsigned char c = static_cast<unsigned char>(b);
        while (::write(m_master, &c, 1) != 1) {
            if (errno != EINTR)
                throw std::runtime_error("write to the pseudo-terminal failed");
        }
    }
}

std::vector<int> PtyPair::read(int timeoutMs, int quietMs)
{
    std::vector<int> bytes;
    int wait = timeoutMs;
    for (;;) {
        pollfd p{m_master, POLLIN, 0};
        const int rc = poll(&p, 1, wait);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc <= 0 || !(p.revents & POLLIN))
            return bytes;
        unsigned char buffer[256];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            return bytes;
        bytes.insert(bytes.end(), buffer, buffer + n);
        wait = quietMs;
    }
}

termios PtyPair::settings() const
{
    termios t{};
    tcgetattr(m_master, &t);
    return t;
}

void PtyPair::hangUp()
{
    if (m_heldSlave >= 0)
        ::close(m_heldSlave);
    m_heldSlave = -1;
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

} // namespace relaybench::testing
