#pragma once
// A run of the switching script "Pendrel.txt", without a window: the file, the
// item read last (ScriptItem), the step timer's state and the schedule of the
// steps. The window wires "Pendrel.txt ausführen" (Command1), "Direkte
// Steuerung" (Command2) and its step timer Timer2 to it and switches its own
// direct-control timer Timer1 and Command1's enabled state around it.
//
// How a run goes: start() opens the file and enables the step timer with an
// interval of 50 ms, so the first step falls due 50 ms later. Each step()
// reads one item:
//   - "Stop" (first four characters) closes the file and disables the timer:
//     the run is halted and the relays keep the last pattern;
//   - "Endl" closes the file, opens it again and reads its first item, which
//     is then handled as below (never as "Stop" or "Endl") in the same step;
//   - any item that does not begin with 0 or 1 is passed over; the next item
//     comes one interval later;
//   - a pattern sends its four relay card frames (cards 1..4, relaylink's
//     Relaisout) and reads the next item as its interval in milliseconds.
// An interval of 0 stalls the run: the timer stays enabled, but no step falls
// due until stopTimer(). Steps fall due by StepSchedule (no drift).
//
// What we chose where nothing else prescribes it:
//   - An interval item that comes to a negative number, or to a value outside
//     the signed 32-bit range, stalls the run like 0 (interval() reads 0).
//   - Reaching the end of the file (or a read error) at any read ends the run
//     as "Stop" does: file closed, timer disabled, relays as the last pattern
//     left them. After a pattern that is the last item its frames have gone out.
//   - When the file cannot be opened again after "Endl", the run halts the
//     same way and step() gives the reason, for the window to show.
//   - A step that finds the timer disabled or stalled does nothing.

#include "relaypanel/core/script_file.h"
#include "relaylink/serial_line.h"
#include "relaypanel/core/step_schedule.h"

#include <functional>
#include <optional>
#include <string>

namespace relaypanel {

class SwitchingScript {
public:
    using Clock = StepSchedule::Clock;
    static constexpr const char* kFileName = "Pendrel.txt";
    static constexpr int kFirstStepMs = 50;

    struct OpenFailure {
        std::string path; // absolute path of the file that did not open
        std::string reason; // the system's reason
    };

    // Frames go to line, which stays the caller's. path is the script's name,
    // looked up relative to the current directory at every open.
    explicit SwitchingScript(relaylink::SerialLine& line, std::string path = kFileName);

    // Starts a run at now: opens the file from its start, enables the timer
    // with kFirstStepMs. When the file does not open, nothing changes and the
    // failure comes back. Does nothing (and gives nothing) while a run is open.
    std::optional<OpenFailure> start(Clock::time_point now);
    // One step, begun at now. Gives a failure only when "Endl" could not open
    // the file again (the run has halted then).
    std::optional<OpenFailure> step(Clock::time_point now);
    // Disables the step timer; the file stays as it is.
    void stopTimer();
    // Closes the file, which ends the open run; does nothing when none is open.
    void close();

    // A run is open exactly while its file is.
    bool isOpen() const { return m_file.isOpen(); }
    bool timerEnabled() const { return m_timerEnabled; }
    // The step timer's interval in milliseconds (0: stalled while enabled).
    int interval() const { return m_intervalMs; }
    bool stalled() const { return m_timerEnabled && m_intervalMs == 0; }
    // When the next step falls due; nothing while the timer is off or stalled.
    std::optional<Clock::time_point> nextDue() const { return m_schedule.due(); }
    // The item read last (ScriptItem): a short pattern with 33 blanks appended.
    const std::string& scriptItem() const { return m_scriptItem; }

    // Which read of a step an item came from: the step's own item, the first
    // item after "Endl" opened the file again, or a pattern's interval item.
    enum class ItemRole { Step, AfterEndl, Interval };
    // Told of every item the run reads, with where it stands in the file. The
    // panel has none; the script checker follows the run with it.
    using ItemObserver = std::function<void(const ScriptItemText& item, ItemRole role)>;
    void setItemObserver(ItemObserver observer) { m_observer = std::move(observer); }

    // The absolute form of path, for messages.
    static std::string absolutePath(const std::string& path);

private:
    // Reads the next item into ScriptItem; false at the end of the file.
    bool readItem(ItemRole role);
    // Ends the run as "Stop" does.
    void halt();

    relaylink::SerialLine& m_line;
    std::string m_path;
    ScriptFile m_file;
    std::string m_scriptItem;
    bool m_timerEnabled = false;
    int m_intervalMs = 100;
    StepSchedule m_schedule;
    ItemObserver m_observer;
};

} // namespace relaypanel
