#pragma once
// When the line has room for a script step, by the window's own account of
// what it handed the serial library.
//
// Why: a script whose holds are shorter than a step's line time (four frames,
// 20 bytes, about 23 ms at 9600 8N2) sends faster than the line carries. The
// serial library then holds SENDBYTE back until the line has carried the steps
// before, and on the window's thread that wait keeps input out: a click under
// a 1 ms script waited for one or two whole steps. So the window does not send
// a step while the line still holds more than kRoomBytes of what it handed
// over; it goes back to its event loop and sends the step when the line has
// that room. The step then goes out as late as the library would have let it,
// and the schedule treats it as any late step.
//
// The account runs on the mode's byte time from the moment each step was
// handed over, so it is the library's clock seen from the caller: where the
// line is slower than its mode (a network line, a stalled reader) the library
// still holds a step back as before, for at most about one step's line time.
// A line that carries what it is given never makes the window wait in
// SENDBYTE.

#include <chrono>

namespace relaypanel {

class LineRoom {
public:
    using Clock = std::chrono::steady_clock;
    // A step may go while the line holds at most this many bytes of line time:
    // one step. The library hands a new burst to the line at once while the
    // line holds no more than 24 bytes, so a step sent with this room never
    // waits in SENDBYTE.
    static constexpr long long kRoomBytes = 20;

    explicit LineRoom(std::chrono::nanoseconds byteTime)
        : m_byteTime(byteTime)
    { }

    // bytes were handed to the line at at.
    void handed(long long bytes, Clock::time_point at);
    // The earliest moment a step has room (a moment in the past when it has
    // room now).
    Clock::time_point roomAt() const { return m_freeAt - m_byteTime * kRoomBytes; }
    // A new port: nothing handed over yet.
    void clear() { m_freeAt = Clock::time_point{}; }

private:
    std::chrono::nanoseconds m_byteTime;
    // When the last byte handed over will have left the line.
    Clock::time_point m_freeAt{};
};

} // namespace relaypanel
