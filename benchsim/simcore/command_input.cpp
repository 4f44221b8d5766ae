/*
 * Collects bytes from a non-blocking descriptor into lines and hands each finished line to a
 * handler. readable() does one read and passes the bytes to take(). take() splits them at '\n' and
 * switches to counting only once a line passes kMaxLine. finishLine() hands the line on and resets
 * the per-line state.
 */
#include "benchsim/simcore/command_input.h"

#include <cerrno>
#include <unistd.h>

namespace benchsim {

void CommandInput::readable(const OnLine& onLine, const OnTooLong& onTooLong)
{
    if (m_ended)
        return;
    char chunk[4096];
    const ssize_t n = read(m_fd, chunk, sizeof chunk);
    // EINTR and EAGAIN leave the input open for the next readiness. End of file, and any other
    // read error, end it.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n > 0) {
        if (!take(std::string_view(chunk, static_cast<std::size_t>(n)), onLine, onTooLong)) {
            // A handler's false drops the rest of this chunk and stops all later reads.
            m_ended = true;
            m_buffer.clear();
        }
        return;
    }
    m_ended = true;
    if (!m_buffer.empty() || m_tooLong)
        finishLine(onLine, onTooLong);
    m_buffer.clear();
}

bool CommandInput::take(std::string_view data, const OnLine& onLine, const OnTooLong& onTooLong)
{
    while (!data.empty()) {
        const std::size_t end = data.find('\n');
        const std::string_view part = data.substr(0, end);
        if (m_tooLong) {
            m_length += part.size();
        } else {
            m_buffer.append(part);
            // Example: 4096 characters arrive without a '\n', which is not over the limit. Then
            // 904 more and a '\n' arrive: the buffer reaches 5000, only its first 40 characters
            // are kept, and onTooLong gets them with length 5000.
            if (m_buffer.size() > kMaxLine) {
                // From here on only count: the line will not run.
                m_tooLong = true;
                m_length = m_buffer.size();
                m_buffer.resize(kShownStart);
            }
        }
        if (end == std::string_view::npos)
            return true;
        data.remove_prefix(end + 1);
        if (!finishLine(onLine, onTooLong))
            return false;
    }
    return true;
}

bool CommandInput::finishLine(const OnLine& onLine, const OnTooLong& onTooLong)
{
    // The line is taken out and the state reset before the handler runs. clear() is needed because
    // a moved-from string's contents are unspecified.
    const std::string line = std::move(m_buffer);
    const bool tooLong = m_tooLong;
    const std::size_t length = m_length;
    m_buffer.clear();
    m_tooLong = false;
    m_length = 0;
    return tooLong ? onTooLong(line, length) : onLine(line);
}

} // namespace benchsim
