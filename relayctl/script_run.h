#pragma once
// A switching script run on a real line, shared by relayctl run and the Python
// package's Bench.run_script: one engine, so both send the same frames on the
// same schedule and refuse the same scripts.
//
// Before anything is sent: the script must be a regular file (it is read for
// the check, for the run and again at each "Endl"), and the check of the
// script against the bench file (the panel's own engine run on a clock of its
// own, scriptcheck) must find no step that breaks an interlock, and must have
// seen every step when the bench file has interlocks.
//
// The run: the panel's SwitchingScript, its frames measured as they go out
// (measureSending), each step slept to by its absolute due time. How the wait
// is spent and what may end it between two steps is the caller's (RunHooks):
// relayctl sleeps in clock_nanosleep and ends on a stop signal, the Python
// package waits in slices and gives Ctrl-C its chance. A step itself always
// goes out whole. A pattern whose frames went out more than the schedule's
// tolerance after its due time is counted late, with how late.
//
// Bounds (both optional): loops ends the run at the loops-th "Endl" (that
// step sends nothing: the run made loops passes through the file); timeout
// ends it that long after its start, between two steps, at the time itself.

#include "benchfile/bench_file.h"
#include "relaypanel/core/switching_script.h"
#include "scriptcheck/script_check.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace relayctl {

using ScriptClock = relaypanel::SwitchingScript::Clock;

// Why path is not a regular file (links followed), or nothing when it is one
// or cannot be looked at (the reading that follows says why then). Nothing
// is opened, so a FIFO without a writer cannot hold the caller.
std::optional<std::string> notARegularFile(const std::string& path);

// A script the bench file's interlocks refuse, before anything is sent.
struct InterlockRefusal {
    std::string text; // the complaint, ending in "nothing was sent"
    std::vector<std::string> rules; // the interlocks broken, by name, each once
};
// The refusal for a checked script, or nothing when it may run.
std::optional<InterlockRefusal> interlockRefusal(const scriptcheck::CheckResult& check,
                                                 const benchfile::BenchFile& bench);

struct RunBounds {
    std::optional<int> loops; // at least 1
    std::optional<std::chrono::nanoseconds> timeout;
};

// One step as it happened.
struct RunStep {
    int number = 0; // from 1
    ScriptClock::time_point start; // of the run
    ScriptClock::time_point due;
    ScriptClock::time_point onset; // when the step began
    relaypanel::StepOutcome outcome;
    // A pattern: how long after its due time its frames went out (negative:
    // before it).
    ScriptClock::duration late{0};
};

class RunHooks {
public:
    virtual ~RunHooks() = default;
    // Waits until the moment t; false when the run is to end instead.
    virtual bool waitUntil(ScriptClock::time_point t) = 0;
    // Runs one step; a caller wraps it to keep it whole (stop signals held).
    virtual relaypanel::StepOutcome step(relaypanel::SwitchingScript& script,
                                         ScriptClock::time_point onset)
    {
        return script.step(onset);
    }
    // After each step.
    virtual void stepped(const RunStep&) { }
};

class ScriptRun {
public:
    enum class End {
        Running, // run() has not ended (or threw)
        Stopped, // "Stop"
        EndOfFile, // the file ended (as "Stop")
        Stalled, // an interval of 0, negative or beyond 32 bits
        OpenFailed, // the file did not open again after "Endl"
        StopAsked, // the hooks' wait gave false
        LoopsDone, // the loops-th "Endl"
        TimeUp, // the timeout
    };

    // script is to be started (SwitchingScript::start) by the caller, at the
    // start given to run(); it gets measureSending(true) here.
    ScriptRun(relaypanel::SwitchingScript& script, RunBounds bounds);

    // Steps until the run ends. What it has counted stays when a hook throws.
    End run(ScriptClock::time_point start, RunHooks& hooks);

    End end() const { return m_end; }
    int steps() const { return m_steps; }
    int patterns() const { return m_patterns; }
    int latePatterns() const { return m_latePatterns; }
    ScriptClock::duration longestLate() const { return m_longestLate; }
    int endls() const { return m_endls; }
    // The relay bytes of the last pattern that went out, and when its step
    // ended (CLOCK_MONOTONIC ns); nothing and 0 before the first.
    const std::optional<std::array<int, 4>>& lastPattern() const { return m_lastPattern; }
    long long lastSendNs() const { return m_lastSendNs; }
    // The last step's outcome (for the stall's or the open failure's words).
    const std::optional<relaypanel::StepOutcome>& lastOutcome() const { return m_lastOutcome; }
    // "N of M patterns went out more than 1 ms after their due time (at most
    // X ms late): ...", or empty when none was late.
    std::string lateSummary() const;

private:
    relaypanel::SwitchingScript& m_script;
    RunBounds m_bounds;
    End m_end = End::Running;
    int m_steps = 0;
    int m_patterns = 0;
    int m_latePatterns = 0;
    ScriptClock::duration m_longestLate{0};
    int m_endls = 0;
    std::optional<std::array<int, 4>> m_lastPattern;
    long long m_lastSendNs = 0;
    std::optional<relaypanel::StepOutcome> m_lastOutcome;
};

} // namespace relayctl
