#include "relaypanel/core/step_schedule.h"

#include <algorithm>

namespace relaypanel {

void StepSchedule::advance(std::chrono::milliseconds interval, Clock::time_point now)
{
    if (!m_due)
        return;
    // Later than the tolerance: a new schedule from this step, so that its
    // pattern holds its whole interval.
    m_due = now - *m_due > kLateTolerance ? now + interval : *m_due + interval;
}

std::chrono::milliseconds StepSchedule::wakeDelay(Clock::time_point due, Clock::time_point now)
{
    const auto wake = due - kWakeLead;
    if (wake <= now)
        return std::chrono::milliseconds(0);
    // The kernel ends the event loop's wait up to its slack late, which grows
    // with the wait; armed that much earlier, a long wait wakes before the due
    // time too, and the short wait armed then is precise.
    const auto span = wake - now;
    const auto slack = std::min<Clock::duration>(span / kLongWaitSlackDivisor, kLongWaitSlackMax);
    // Rounded down: the event loop may add up to a millisecond on its own.
    return std::chrono::floor<std::chrono::milliseconds>(span - slack);
}

std::optional<StepSchedule::Clock::time_point> StepSchedule::stepStart(Clock::time_point due,
                                                                       Clock::time_point now)
{
    if (due <= now)
        return now;
    if (due - now > kMaxHold)
        return std::nullopt;
    return due;
}

} // namespace relaypanel
