/*
 * Opens a pseudo-terminal master and keeps a raw-mode descriptor on the slave for the object's
 * life, so tests can play the device on the master. hangUp() closes both ends and marks them -1,
 * so the destructor then closes nothing twice. stall(), exclusive() and setExclusive() act through
 * the held slave descriptor, so they need it open, which is no longer true after hangUp().
 */
#include "tests/support/pty_pair.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/ioctl.h>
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
        // Each int is cut to its low byte, so 256 is sent as 0 and -1 as 255. A write interrupted
        // by a signal is retried.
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
    // The first poll waits timeoutMs for any byte; each later poll waits only quietMs. With the
    // defaults, the call returns 50 ms after the last byte, or after 2 s if none came.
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

std::size_t PtyPair::stall(unsigned char filler)
{
    const int flags = fcntl(m_heldSlave, F_GETFL);
    // The slave is nonblocking only during the fill, so a full line makes write fail instead of
    // blocking; the old flags are restored at the end.
    fcntl(m_heldSlave, F_SETFL, flags | O_NONBLOCK);
    // Byte by byte at the end, so not even one byte of room is left; and again
    // after a pause, since the kernel moves bytes on to the reader's side in
    // the background and so makes room once more.
    std::size_t total = 0;
    const std::vector<unsigned char> chunk(256, filler);
    for (;;) {
        std::size_t round = 0;
        for (std::size_t size : {chunk.size(), std::size_t{1}}) {
            for (;;) {
                const ssize_t n = ::write(m_heldSlave, chunk.data(), size);
                if (n > 0)
                    round += static_cast<std::size_t>(n);
                else if (!(n < 0 && errno == EINTR))
                    break;
            }
        }
        total += round;
        // A round that writes nothing ends the fill, but only once some bytes have gone in.
        if (round == 0 && total > 0)
            break;
        // A poll with no descriptors serves as a 20 ms sleep.
        poll(nullptr, 0, 20);
    }
    fcntl(m_heldSlave, F_SETFL, flags);
    return total;
}

bool PtyPair::exclusive() const
{
    int on = 0;
    if (ioctl(m_heldSlave, TIOCGEXCL, &on) != 0)
        throw std::runtime_error("TIOCGEXCL failed");
    return on != 0;
}

bool PtyPair::locked() const
{
    const int fd = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error("cannot open " + m_slavePath + " again");
    // Any failure of the lock counts as held. Closing the fresh descriptor drops any lock it did
    // get.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

void PtyPair::setExclusive(bool on)
{
    ioctl(m_heldSlave, on ? TIOCEXCL : TIOCNXCL);
}

} // namespace relaybench::testing
