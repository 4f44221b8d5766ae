#pragma once
// When the steps of a switching script run fall due, so that a long run does
// not drift.
//
// How it works: each step falls due at the moment the step before it fell due
// plus the interval in force after that step, never at "now plus interval".
// So the k-th step of a run falls at the start + the first delay + the sum of
// the intervals before it, and a run of steps each a little late (within
// kLateTolerance: the event loop woke a little after the due time) does not
// drift.
//
// A pattern is the stimulus a script applies, and its interval the time it is
// to hold: a hold is never cut by more than kLateTolerance to make up time. A
// step that went out later than that after its due time (the process was
// stopped, the machine overloaded, the line slower than the steps) starts a
// new schedule from itself: the next step falls one whole interval after it.
// So a pause never releases a burst of missed steps and never shortens the
// pattern that follows it; the run is later by what the delay cost, and every
// step after the late one keeps its interval again.
//
// The window arms a timer to wake up shortly before a step is due (the event
// loop wakes in whole milliseconds, up to one late, and the kernel may end a
// long wait later still) and holds the step until its due time: wakeDelay()
// and stepStart() give those two moments. A step is never held longer than
// kMaxHold; a wake-up earlier than that arms the timer again, for a short
// wait that ends on time.

#include <chrono>
#include <optional>

namespace relaypanel {

class StepSchedule {
public:
    using Clock = std::chrono::steady_clock;
    // How far before a step's due time the timer is armed to wake up.
    static constexpr std::chrono::microseconds kWakeLead{1500};
    // How late the kernel may end a wait of the event loop: Linux lets a
    // poll of length t end up to t / 1000 late (t / 200 in a process of lower
    // priority), at most 100 ms. A 2000 ms hold's wait may end 2 to 10 ms
    // late, more than kWakeLead.
    static constexpr int kLongWaitSlackDivisor = 200;
    static constexpr std::chrono::milliseconds kLongWaitSlackMax{100};
    // The longest a woken step is held back to its due time.
    static constexpr std::chrono::microseconds kMaxHold{3000};
    // How late a step may go out and still keep the schedule: the most by
    // which the pattern before it held longer, and its own shorter, than the
    // interval.
    static constexpr std::chrono::microseconds kLateTolerance{1000};

    // The first step falls due at first.
    void start(Clock::time_point first) { m_due = first; }
    // No step is due any more (the run halted, stalled or ended).
    void stop() { m_due.reset(); }
    std::optional<Clock::time_point> due() const { return m_due; }

    // The step that was due has gone out at now; the next one falls interval
    // after the due time, or interval after now when now is more than
    // kLateTolerance after the due time.
    void advance(std::chrono::milliseconds interval, Clock::time_point now);

    // How long from now to arm a millisecond timer so that it wakes before
    // the due time even when the kernel ends the wait its whole slack late:
    // at most kWakeLead + 1 ms + that slack before it. 0 when that moment has
    // passed.
    static std::chrono::milliseconds wakeDelay(Clock::time_point due, Clock::time_point now);
    // Woken at now for a step due at due: when the step should begin (due, or
    // now when due has passed), or nothing when the wake-up came more than
    // kMaxHold early and the timer must be armed again.
    static std::optional<Clock::time_point> stepStart(Clock::time_point due, Clock::time_point now);

private:
    std::optional<Clock::time_point> m_due;
};

} // namespace relaypanel
