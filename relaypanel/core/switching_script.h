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
// Each step gives back what it did (StepOutcome): the items it read with their
// places, what it took them for, the relay bytes it sent, the interval that
// follows, and how the run goes on. The panel only needs the open failure from
// it; the script checker lists and warns from nothing else, so the two cannot
// disagree about what a script does.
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

#include "relaylink/serial_line.h"
#include "relaypanel/core/script_file.h"
#include "relaypanel/core/script_item.h"
#include "relaypanel/core/step_schedule.h"

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>

namespace relaypanel {

// A script file that did not open, at the start of a run or when "Endl"
// opened it again.
struct OpenFailure {
    std::string path; // absolute path of the file that did not open
    std::string reason; // the system's reason
};

// What one script step did.
struct StepOutcome {
    enum class Run {
        NotDue, // no step: the timer is off or stalled, or no run is open; nothing read
        Goes, // the run goes on: the next step falls due intervalMs after this one
        Stopped, // "Stop": file closed, timer off, the relays keep the last pattern
        Stalled, // a pattern's interval came to 0 or less or beyond 32 bits: no more steps
        EndOfFile, // a read found the end of the file (or failed): halted as at "Stop"
        OpenFailed, // "Endl" could not open the file again: halted, see openFailure
        LoopsDone, // "Endl" read with haltAtEndl(): halted as at "Stop", nothing sent
    };
    Run run = Run::NotDue;
    // The "Endl" item, when the step read one and began the file again.
    std::optional<ScriptItemText> endl;
    // The item the step handled (after "Endl", the file's first item); nothing
    // when the file ended (or did not open again) before it.
    std::optional<ScriptItemText> item;
    // What the step took the item for. After "Endl" the first item is never
    // "Stop" or "Endl": such an item counts as Other.
    ItemKind kind = ItemKind::Other;
    // A pattern: its reading; its relayBytes went out in four frames.
    std::optional<PatternReading> pattern;
    // How long the first frame waited before the serial library took it (it
    // holds a caller back while the line carries the steps before).
    std::chrono::nanoseconds heldBack{0};
    // A pattern's interval item, when one came, and the milliseconds it comes
    // to (nothing: beyond the signed 32-bit range).
    std::optional<ScriptItemText> intervalItem;
    std::optional<std::int32_t> intervalValue;
    // The step timer's interval after the step: the time to the next step
    // while the run goes on, 0 when it stalled.
    int intervalMs = 0;
    std::optional<OpenFailure> openFailure;

    bool loops() const { return endl.has_value(); }
    bool sent() const { return pattern.has_value(); }
};

class SwitchingScript {
public:
    using Clock = StepSchedule::Clock;
    using OpenFailure = relaypanel::OpenFailure;
    static constexpr const char* kFileName = "Pendrel.txt";
    static constexpr int kFirstStepMs = 50;

    // Frames go to line, which stays the caller's. path is the script's name,
    // looked up relative to the current directory at every open.
    explicit SwitchingScript(relaylink::SerialLine& line, std::string path = kFileName);

    // Starts a run at now: opens the file from its start, enables the timer
    // with kFirstStepMs. When the file does not open, nothing changes and the
    // failure comes back. Does nothing (and gives nothing) while a run is open.
    std::optional<OpenFailure> start(Clock::time_point now);
    // One step, begun at now, and what it did. A step that finds the timer
    // off or stalled, or no run open, reads nothing (Run::NotDue).
    StepOutcome step(Clock::time_point now);
    // Disables the step timer; the file stays as it is.
    void stopTimer();
    // On a real line: measure how long the serial library held a step's
    // frames back (on the steady clock) and count a pattern's hold from when
    // they went out. Off (the default) for a run on given times alone, such
    // as a plan or a test: then a step goes out at the time it is given.
    void measureSending(bool on) { m_measureSending = on; }
    // When on, the next "Endl" a step reads halts the run as "Stop" does
    // (Run::LoopsDone) instead of starting the file again: a caller that runs
    // a looping script for a given number of passes ends it there, before the
    // step would send the first pattern again.
    void haltAtEndl(bool on) { m_haltAtEndl = on; }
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
    // The item read last (ScriptItem), as the file holds it.
    const std::string& scriptItem() const { return m_scriptItem; }

    // The absolute form of path, for messages.
    static std::string absolutePath(const std::string& path);

private:
    // Reads the next item into ScriptItem and gives it; nothing at the end of
    // the file.
    std::optional<ScriptItemText> readItem();
    // Ends the run as "Stop" does, with the outcome's run set to how.
    StepOutcome& halt(StepOutcome& outcome, StepOutcome::Run how);

    relaylink::SerialLine& m_line;
    std::string m_path;
    ScriptFile m_file;
    std::string m_scriptItem;
    bool m_timerEnabled = false;
    int m_intervalMs = 100;
    StepSchedule m_schedule;
    bool m_measureSending = false;
    bool m_haltAtEndl = false;
};

} // namespace relaypanel
