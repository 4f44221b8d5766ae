#include "command_input.h"

#include <cerrno>
#include <unistd.h>

namespace benchsim {

void CommandInput::readable(const std::function<bool(const std::string&)>& onLine)
{
    if (m_ended)
        return;
    char chunk[4096];
    const ssize_t n = read(m_fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0)
        m_ended = true;
    else
        m_buffer.append(chunk, static_cast<std::size_t>(n));

    std::size_t start = 0;
    for (;;) {
        const std::size_t end = m_buffer.find('\n', start);
        if (end == std::string::npos)
            break;
        const std::string line = m_buffer.substr(start, end - start);
        start = end + 1;
        if (!onLine(line)) {
            m_buffer.clear();
            m_ended = true;
            return;
        }
    }
    m_buffer.erase(0, start);
    if (m_buffer.size() > kMaxLine) {
        const std::string line = m_buffer.substr(0, kMaxLine);
        m_buffer.clear();
        if (!onLine(line)) {
            m_ended = true;
            return;
        }
    }
    if (m_ended && !m_buffer.empty()) {
        const std::string line = m_buffer;
        m_buffer.clear();
        onLine(line);
    }
}

} // namespace benchsim
