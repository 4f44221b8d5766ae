#pragma once
// How much one reading step may take from the line. No Qt.
//
// How it works: a step reads what waits, but never more than maxBytes bytes
// and never past maxTime from its start (the clock is looked at before each
// read); what is left waits in the line for the next step. A real input module
// cannot send more than its line carries, so a bound of twice the line's bytes
// in one period between steps never leaves a byte of it behind: the bound only
// bites on a flood (a network line or a pseudo-terminal can deliver far more
// than 9600 baud), and then it keeps every step short and its period intact.
//
// The time bound covers what the byte bound cannot see: a slow READBYTE (a
// trace being written, a loaded machine). It cannot cut a READBYTE that waits
// for an answer; no answer is due in a tick.

#include <chrono>

namespace inputbridge {

struct ReadBound {
    int maxBytes = 0;
    std::chrono::nanoseconds maxTime{0};
};

// The time a step may read for: a few milliseconds, so a window's tick is back
// in its event loop well within 5 ms, and watch sees a stop signal at once.
inline constexpr std::chrono::nanoseconds kStepReadTime = std::chrono::milliseconds(2);

// The bound of a reader that takes one step every period on a line whose byte
// takes byteTime: twice the bytes the line carries in one period, rounded to
// the nearest byte and at least 1, and kStepReadTime. A byteTime of 0 or less
// (no line time known) gives one byte.
ReadBound readBoundFor(std::chrono::nanoseconds period, std::chrono::nanoseconds byteTime);

// The bound on the bridge's own line, 9600 8N1, read every period: for the
// window's 500 ms tick, 960 bytes (one second of the line) and kStepReadTime.
ReadBound bridgeReadBound(std::chrono::nanoseconds period);

} // namespace inputbridge
