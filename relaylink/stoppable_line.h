#pragma once
// The serial line of a program that can be told to stop. It passes every call to
// the line it wraps, until the program stops:
//   - once a stop is pending (the program's stopPending() says so, which may be
//     asked at any time, also before the stop is handled), OPENCOM opens nothing
//     and gives 0, SENDBYTE sends nothing and READBYTE gives -1 at once, so a
//     search, a port change or a query round caught half-way ends at its next
//     call, without another byte on the line or another read wait; CLOSECOM
//     still gets through, so a window's unload closes the port;
//   - a pending stop does not cut a whole send (SerialLine::wholeBegins) in
//     two: one begun before the stop came goes out to its end, one begun
//     after it sends nothing;
//   - stop() closes the port if one may still be open (CLOSECOM, once) and seals
//     the line: from then on nothing reaches the library (OPENCOM gives 0,
//     READBYTE -1, CLOSECOM and SENDBYTE do nothing).
// So a stopping program closes its port exactly once, whatever its handlers do
// on their way out.

#include "relaylink/serial_line.h"

namespace relaylink {

class StoppableLine final : public SerialLine {
public:
    using StopPending = bool (*)();

    // line must outlive this object; stopPending may be null (never pending).
    explicit StoppableLine(SerialLine& line, StopPending stopPending = nullptr);

    void stop();

    int OPENCOM(const char* modeText) override;
    void CLOSECOM() override;
    void SENDBYTE(int value) override;
    int READBYTE() override;
    void wholeBegins() override;
    void wholeEnds() override;

private:
    // Stopped, or a stop is pending.
    bool refuses() const;

    SerialLine& m_line;
    StopPending m_stopPending;
    bool m_stopped = false;
    // True after an OPENCOM that gave non-zero, until the next CLOSECOM.
    bool m_portOpen = false;
    // Open whole sends, and whether the outermost began refused.
    int m_wholeDepth = 0;
    bool m_wholeRefused = false;
};

} // namespace relaylink
