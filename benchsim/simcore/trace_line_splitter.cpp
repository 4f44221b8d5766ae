/*
 * Cuts chunks of input into numbered lines: feed finds each line end, keeps at most kMaxLineBytes
 * of the current line while m_offset counts every byte, give hands each finished line to take, and
 * finish hands over a last line that has no line end.
 */
#include "benchsim/simcore/trace_line_splitter.h"

#include <cstring>

namespace benchsim {

void TraceLineSplitter::give(bool unterminated, const Take& take)
{
    TraceTextLine line;
    // The view points into m_line, which is cleared once take returns, so take has to copy any
    // text it keeps.
    line.text = m_line;
    line.number = ++m_number;
    line.offset = m_lineStart;
    line.tooLong = m_tooLong;
    line.unterminated = unterminated;
    take(line);
    m_line.clear();
    m_tooLong = false;
}

void TraceLineSplitter::feed(std::string_view chunk, const Take& take)
{
    while (!chunk.empty()) {
        const void* found = std::memchr(chunk.data(), '\n', chunk.size());
        const std::size_t n = found
            ? static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data())
            : chunk.size();
        const std::size_t room = kMaxLineBytes - m_line.size();
        if (n > room)
            m_tooLong = true;
        m_line.append(chunk.data(), n < room ? n : room);
        m_offset += n;
        chunk.remove_prefix(n);
        if (found) {
            give(false, take);
            chunk.remove_prefix(1);
            ++m_offset;
            m_lineStart = m_offset;
        }
    }
}

void TraceLineSplitter::finish(const Take& take)
{
    // Input that ends right after a line end leaves m_offset at m_lineStart, so no empty last line
    // is given.
    if (m_offset > m_lineStart)
        give(true, take);
}

} // namespace benchsim
