/*
 * Turns a step period and a line's byte time into a byte budget and attaches the fixed step time.
 */
#include "inputbridge/core/read_bound.h"

#include "seriallib/line_rules.h"

#include <cmath>

namespace inputbridge {

ReadBound readBoundFor(std::chrono::nanoseconds period, std::chrono::nanoseconds byteTime)
{
    ReadBound bound;
    bound.maxTime = kStepReadTime;
    if (byteTime.count() <= 0 || period.count() <= 0) {
        bound.maxBytes = 1;
        return bound;
    }
    // For example, a 500 ms period and a 1 ms byte give 1000.0, so maxBytes is 1000.
    const double bytes
        = 2.0 * static_cast<double>(period.count()) / static_cast<double>(byteTime.count());
    // Beyond an int no step could read them in its time anyway.
    bound.maxBytes = bytes >= 1e9 ? 1000000000 : static_cast<int>(std::lround(bytes));
    // A byte slower than half the period gets here: a 1 ms period and a 5 ms byte give 0.4, which
    // rounds to 0.
    if (bound.maxBytes < 1)
        bound.maxBytes = 1;
    return bound;
}

ReadBound bridgeReadBound(std::chrono::nanoseconds period)
{
    const LineMode mode = lineModeStandard(1, 1);
    return readBoundFor(period, std::chrono::nanoseconds(lineByteNs(&mode)));
}

} // namespace inputbridge
