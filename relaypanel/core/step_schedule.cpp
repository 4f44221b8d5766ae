#include "relaypanel/core/step_schedule.h"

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
    // Rounded down: the event loop may add up to a millisecond on its own.
    return std::chrono::floor<std::chrono::milliseconds>(wake - now);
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
