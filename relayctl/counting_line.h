#pragma once
// A serial line that counts the queries left unanswered: it passes every call
// on, and notes each byte sent whose next READBYTE gave no byte. The bridge's
// own query round reads a missing answer as "off"; with this, relayctl and the
// Python package tell a silent module from one whose inputs are all off.

#include "relaylink/serial_line.h"

#include <vector>

namespace relayctl {

class CountingLine final : public relaylink::SerialLine {
public:
    explicit CountingLine(relaylink::SerialLine& inner)
        : m_inner(inner)
    { }
    int OPENCOM(const char* modeText) override { return m_inner.OPENCOM(modeText); }
    void CLOSECOM() override { m_inner.CLOSECOM(); }
    void SENDBYTE(int value) override
    {
        m_lastSent = value;
        m_inner.SENDBYTE(value);
    }
    int READBYTE() override
    {
        const int b = m_inner.READBYTE();
        if (b < 0 && m_lastSent >= 0)
            m_unanswered.push_back(m_lastSent);
        m_lastSent = -1;
        return b;
    }
    // Bytes sent whose read gave no byte, in order.
    const std::vector<int>& unanswered() const { return m_unanswered; }
    void clear()
    {
        m_unanswered.clear();
        m_lastSent = -1;
    }

private:
    relaylink::SerialLine& m_inner;
    int m_lastSent = -1;
    std::vector<int> m_unanswered;
};

} // namespace relayctl
