#include "relaylink/stoppable_line.h"

namespace relaylink {

StoppableLine::StoppableLine(SerialLine& line, StopPending stopPending)
    : m_line(line)
    , m_stopPending(stopPending)
{ }

bool StoppableLine::refuses() const
{
    return m_stopped || (m_stopPending && m_stopPending());
}

void StoppableLine::stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    if (m_portOpen) {
        m_portOpen = false;
        m_line.CLOSECOM();
    }
}

int StoppableLine::OPENCOM(const char* modeText)
{
    if (refuses())
        return 0;
    const int r = m_line.OPENCOM(modeText);
    m_portOpen = r != 0;
    return r;
}

void StoppableLine::CLOSECOM()
{
    if (m_stopped)
        return;
    m_portOpen = false;
    m_line.CLOSECOM();
}

void StoppableLine::SENDBYTE(int value)
{
    // Within a whole send, the stop counts as it stood when the send began;
    // after stop() the port is closed either way.
    const bool refused = m_stopped || (m_wholeDepth > 0 ? m_wholeRefused : refuses());
    if (!refused)
        m_line.SENDBYTE(value);
}

void StoppableLine::wholeBegins()
{
    if (m_wholeDepth++ == 0)
        m_wholeRefused = refuses();
}

void StoppableLine::wholeEnds()
{
    if (m_wholeDepth > 0)
        --m_wholeDepth;
}

int StoppableLine::READBYTE()
{
    // No read wait on the way out: a silent line would hold the stop up.
    return refuses() ? -1 : m_line.READBYTE();
}

} // namespace relaylink
