#pragma once
// What a switching script run of a bench session did (BenchSession::runScript),
// as the Python package's RunResult shows it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pybench {

struct ScriptRunReport {
    std::string path; // the script as given
    // How the run ended: "stop", "end of file", "loops", "timeout", "stalled",
    // "open failed", "interrupted" (Ctrl-C or another stop asked from Python).
    std::string end;
    int steps = 0;
    int patterns = 0; // pattern steps whose frames were handed to the line
    int loops = 0; // "Endl" steps read
    // Patterns whose frames went out more than the schedule's tolerance (1 ms)
    // after their due time, and the most by which one did.
    int latePatterns = 0;
    std::int64_t longestLateNs = 0;
    // The first kKeptLateSteps of those: step number, the item's place, how late.
    struct LateStep {
        int step = 0;
        std::size_t line = 0;
        std::size_t column = 0;
        std::int64_t lateNs = 0;
    };
    static constexpr std::size_t kKeptLateSteps = 10000;
    std::vector<LateStep> late;
    // relayctl's words for the late patterns, or empty.
    std::string lateSummary;
    // The relay bytes the run left on the cards: the last pattern that went
    // out whole; nothing when none did, or when frames were lost.
    std::optional<std::array<int, 4>> lastPattern;
    // The check's warnings, as pendrel-check and relayctl run print them, and
    // a note when SCHED_FIFO was asked for and refused.
    std::vector<std::string> warnings;
};

} // namespace pybench
