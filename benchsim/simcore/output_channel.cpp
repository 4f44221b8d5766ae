/*
 * Queues whole lines for a descriptor and writes them without ever blocking the caller. The
 * constructor picks the way to write: a socket gets non-blocking send(), a regular file or block
 * device (or a descriptor fstat cannot read) is written as it is, and any other descriptor is
 * opened again non-blocking or, failing that, is written only when poll() says so. put() appends
 * to m_pending and calls writable(), which writes what the reader takes and keeps the rest.
 * finish() repeats writable() until the queue is empty, the reader is gone or the time is up. Once
 * m_gone is set, whatever is queued or put is thrown away.
 */
#include "benchsim/simcore/output_channel.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string_view>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace benchsim {

OutputChannel::OutputChannel(int fd)
    : m_fd(fd)
{
    struct stat st { };
    if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
        return;
    if (S_ISSOCK(st.st_mode)) {
        m_socket = true; // send() with MSG_DONTWAIT does not block
        return;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // A new open file description: O_NONBLOCK set here leaves the flags of the inherited, shared
    // description untouched.
    m_ownFd = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_ownFd >= 0)
        m_fd = m_ownFd;
    else if (errno == ENXIO)
        m_gone = true; // a pipe with no reader left
    else
        m_gated = true;
}

OutputChannel::~OutputChannel()
{
    if (m_ownFd >= 0)
        close(m_ownFd);
}

bool OutputChannel::put(const std::string& text)
{
    if (m_gone)
        return true; // nobody to count for
    if (!fits(text.size()))
        return false;
    m_pending += text;
    writable();
    return true;
}

void OutputChannel::writable()
{
    std::size_t done = 0;
    while (done < m_pending.size() && !m_gone) {
        const char* data = m_pending.data() + done;
        std::size_t size = m_pending.size() - done;
        if (m_gated) {
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT))
                break;
        }
        // Whole lines of at most PIPE_BUF bytes at a time: a pipe takes such a
        // write all or nothing, so no line is ever left half written.
        if (size > PIPE_BUF) {
            // Example with PIPE_BUF 4096: 5000 bytes wait and the last newline in the first 4096
            // is at index 3999, so 4000 bytes go out. With no newline there, a gated descriptor
            // writes exactly PIPE_BUF and any other one tries the whole rest.
            const std::string_view head(data, PIPE_BUF);
            const std::size_t end = head.rfind('\n');
            if (end != std::string_view::npos)
                size = end + 1;
            else if (m_gated)
                size = PIPE_BUF;
        }
        const ssize_t n = m_socket ? send(m_fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                   : write(m_fd, data, size);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // A write that returns 0 also lands here and ends all further writing.
            m_gone = true; // EPIPE and the like: the reader went away
        }
    }
    if (m_gone)
        m_pending.clear();
    else
        m_pending.erase(0, done);
}

void OutputChannel::finish(int waitMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (wantsWrite() && !m_gone) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd p{m_fd, POLLOUT, 0};
        // The poll result only guards against errors; writable() is tried after any wake-up or
        // timeout and itself stops on EAGAIN.
        if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return;
        writable();
    }
}

} // namespace benchsim
