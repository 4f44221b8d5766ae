#pragma once
// Evens out the moments at which a periodic timer's work starts.
//
// Qt's precise timers keep their schedule (no drift), but the event loop waits
// in whole milliseconds rounded up, so a tick arrives 0 to 1 ms after its
// scheduled time, and the lateness changes from tick to tick: periods of 99.4
// and 100.4 ms alternate. The pacer fixes the phase at the first tick and,
// at each later tick, names the moment the work should begin: the same offset
// after the schedule every time, a little after the latest wake-up the event
// loop gives. The caller sleeps until then (at most kMaxHold).
//
// A tick that comes much earlier or later than the grid expects (the timer was
// stopped and started again, its interval changed, or the program fell behind)
// starts a new grid, so the caller never holds a tick longer than kMaxHold.

#include <chrono>
#include <optional>

namespace relaypanel {

class TickPacer {
public:
    using Clock = std::chrono::steady_clock;
    // How far after a tick's arrival the first grid point lies.
    static constexpr std::chrono::microseconds kMargin{1200};
    // The longest a tick is ever held back.
    static constexpr std::chrono::microseconds kMaxHold{2500};

    // A tick of a timer with this interval arrived at now: when its work
    // should begin (never before now, never later than now + kMaxHold).
    Clock::time_point workTime(Clock::time_point now, std::chrono::milliseconds interval);

private:
    std::optional<Clock::time_point> m_next; // grid point of the next tick
    std::chrono::milliseconds m_interval{0};
};

} // namespace relaypanel
