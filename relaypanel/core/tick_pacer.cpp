#include "relaypanel/core/tick_pacer.h"

namespace relaypanel {

TickPacer::Clock::time_point TickPacer::workTime(Clock::time_point now,
                                                 std::chrono::milliseconds interval)
{
    const bool onGrid = m_next && interval == m_interval && *m_next - now <= kMaxHold
        && now - *m_next <= interval / 2;
    if (!onGrid) {
        m_interval = interval;
        m_next = now + kMargin;
    }
    const Clock::time_point point = *m_next;
    *m_next += interval;
    // A tick that came after its grid point (a busy machine) starts at once;
    // the grid stays, so the next ticks return to it.
    return point > now ? point : now;
}

} // namespace relaypanel
