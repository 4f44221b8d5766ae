#pragma once
// pendrel-check --trace: a recorded run (a serial library trace) set against
// what the switching script plans.
//
// How it works: the plan is the panel's own run of the script (the same
// SwitchingScript the check runs), kept as the steps that send, each with its
// time from the click and its four relay bytes. A script that ends is
// planned to its end, so a run cut short misses what it did not send; a
// looping script is planned on for as long as the trace lasts. The trace is read the way benchsim reads
// it (benchsim/simcore/trace_interpreter.h); the frames of one port, cards 1
// to 4 in a row, are the sends, each at the first byte of its first frame.
//
// The run starts at the send that the plan fits best: of the sends that carry
// the plan's first pattern, the one after which most of the plan's first
// kAnchorSteps steps are found (the earliest of equals). From there each
// planned step owns a window of time reaching halfway to the planned steps
// before and after it. A send in a step's window with the step's relay bytes
// is that step's: the first gives its actual onset and error (actual minus
// planned), any more make it "sent twice". A step with none is missed; a send
// in a window with other bytes is "not in the plan". Sends before the run's
// first window or after its last are counted, not compared.

#include "benchsim/simcore/trace_decoder.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scriptcheck {

// A step of the plan that sends its four frames.
struct PlannedSend {
    std::int64_t timeMs = 0; // from the click on "Pendrel.txt ausführen"
    std::array<int, 4> bytes{};
    std::size_t line = 0, column = 0; // of its pattern item
};

struct Plan {
    std::vector<PlannedSend> sends;
    bool cut = false; // ended at kMaxPlanSteps, not where the run ends
};

// A plan never holds more steps than this (a script of 1 ms steps over a day
// would hold 86 million).
inline constexpr std::size_t kMaxPlanSteps = 2000000;

// The panel's run of the script at path: to its end ("Stop", the end of the
// file, a stall), or, for a script that loops, to spanMs after its first
// pattern. Nothing when the script cannot be opened, with the reason in
// reason.
std::optional<Plan> planRun(const std::string& path, std::int64_t spanMs, std::string* reason);

// What the trace shows the panel sent.
struct ActualSend {
    std::int64_t onsetUs = 0; // monotonic microseconds of its first frame's first byte
    std::string wall; // and the wall clock then
    std::array<int, 4> bytes{-1, -1, -1, -1}; // -1: that card's frame did not come
    bool complete() const
    {
        return bytes[0] >= 0 && bytes[1] >= 0 && bytes[2] >= 0 && bytes[3] >= 0;
    }
};
struct ActualFrame {
    std::int64_t timeUs = 0; // its last byte, when the card took it
    int card = 0;
    int byte = 0;
};
// Something in the trace that makes the run less certain than it looks.
struct TraceNote {
    std::int64_t timeUs = 0;
    std::string text;
};

struct TracedRun {
    int port = 0; // 0: no frame in the trace
    std::vector<int> otherPorts; // ports that carried frames too, not compared
    std::vector<ActualSend> sends;
    std::vector<ActualFrame> frames;
    std::vector<TraceNote> notes; // events lost, bursts dropped, torn frames
    benchsim::TraceSummary summary;
};

// Reads a trace; the frames of port, or (port 0) of the port of its first frame.
TracedRun readTracedRun(const benchsim::TraceRead& read, int port);

struct StepComparison {
    std::size_t plan = 0; // index into Plan::sends
    std::int64_t plannedUs = 0; // from the run's first frame
    std::optional<std::size_t> send; // its first send, index into TracedRun::sends
    int sends = 0; // sends found for it; 2 and more: sent twice
    std::optional<std::int64_t> errorUs; // actual onset minus planned
};

// Of the plan's first steps, this many decide where the run starts.
inline constexpr std::size_t kAnchorSteps = 16;

struct Comparison {
    bool found = false; // a send with the plan's first pattern is in the trace
    std::size_t anchor = 0; // index of the run's first send
    std::vector<StepComparison> steps;
    std::vector<std::size_t> notInPlan; // sends inside the run's windows that fit no step
    std::size_t before = 0, after = 0; // sends before the run's first window, after its last
    std::size_t missed = 0, twice = 0, matched = 0;
    // Onset errors of the steps found, in milliseconds: the median (signed),
    // the 95th percentile and the largest of their sizes, and the drift: how
    // much the error grows from the run's first step to its last, by the
    // straight line that fits the errors best (0 with fewer than two).
    double medianMs = 0, p95Ms = 0, maxMs = 0, driftMs = 0, spanS = 0;
    std::size_t maxStep = 0; // index into steps of the largest error
};

Comparison compareRun(const Plan& plan, const TracedRun& run);

// A departure from the plan: the run not found, a step missed or sent twice,
// a send not in the plan, or (with a tolerance) an onset error larger than it.
bool departs(const Comparison& c, std::optional<double> toleranceMs);

// The comparison as pendrel-check prints it: one line per planned step, the
// sends not in the plan, the notes, and the summary.
std::string comparisonListing(const Comparison& c, const Plan& plan, const TracedRun& run,
                              const std::string& traceName, const std::string& scriptName);

} // namespace scriptcheck
