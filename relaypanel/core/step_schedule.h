#pragma once
// When the steps of a switching script run fall due, so that a long run does
// not drift.
//
// How it works: each step falls due at the moment the step before it fell due
// plus the interval in force after that step, never at "now plus interval".
// So the k-th step of a run falls at the start + the first delay + the sum of
// the intervals before it, however late the steps before it came. A step that
// comes a little late (the event loop was busy) does not push the later ones
// back: the next one is due on the original schedule, so lost time is made up.
//
// Making up time never cuts a hold below half its interval: a step that
// begins more than half its following interval after its due time (the
// process was stopped, the machine suspended or badly overloaded) starts a
// new schedule from itself, and the next step falls one whole interval later.
// So a pause never releases a burst of missed steps: each pattern is held at
// least half as long as the script asks, and every step after the late one is
// on time again.
//
// The window arms a timer to wake up shortly before a step is due (the event
// loop wakes in whole milliseconds, up to one late) and holds the step until
// its due time: wakeDelay() and stepStart() give those two moments. A step is
// never held longer than kMaxHold.

#include <chrono>
#include <optional>

namespace relaypanel {

class StepSchedule {
public:
    using Clock = std::chrono::steady_clock;
    // How far before a step's due time the timer is armed to wake up.
    static constexpr std::chrono::microseconds kWakeLead{1500};
    // The longest a woken step is held back to its due time.
    static constexpr std::chrono::microseconds kMaxHold{3000};

    // The first step falls due at first.
    void start(Clock::time_point first) { m_due = first; }
    // No step is due any more (the run halted, stalled or ended).
    void stop() { m_due.reset(); }
    std::optional<Clock::time_point> due() const { return m_due; }

    // The step that was due has run (it began at now); the next one falls
    // interval after the due time, or interval after now when that would leave
    // less than half the interval from now.
    void advance(std::chrono::milliseconds interval, Clock::time_point now);

    // How long from now to arm a millisecond timer so that it wakes at most
    // kWakeLead + 1 ms before the due time: 0 when that moment has passed.
    static std::chrono::milliseconds wakeDelay(Clock::time_point due, Clock::time_point now);
    // Woken at now for a step due at due: when the step should begin (due, or
    // now when due has passed), or nothing when the wake-up came more than
    // kMaxHold early and the timer must be armed again.
    static std::optional<Clock::time_point> stepStart(Clock::time_point due, Clock::time_point now);

private:
    std::optional<Clock::time_point> m_due;
};

} // namespace relaypanel
