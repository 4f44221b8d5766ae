#pragma once
// What a switching script will do when the panel runs it, worked out before any
// relay moves: the steps with their times, the loop period of a looping script,
// and warnings about the traps that only show once the relays switch.
//
// How it works: the check runs the panel's own SwitchingScript (the same item
// reader, classing, interval and step code) against a line that keeps the
// frames, on a clock of its own that jumps from one due step to the next. So a
// run of hours is checked in moments, and the check can never disagree with
// the panel about what the script means. It stops at "Stop", at the end of the
// file, at a stall, after the second "Endl" of a looping script (one whole
// loop seen), or after kMaxSteps steps.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scriptcheck {

// Where an item starts in the file: line and column from 1, the column in bytes.
struct Place {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct ReadItem {
    std::string text;
    Place place;
};

struct Step {
    enum class Does {
        Pattern, // four frames went out; the next step follows interval later
        PassedOver, // no pattern: nothing sent, the next item comes one interval later
        Stop, // "Stop": the run halts, the relays keep the last pattern
        Stall, // a pattern whose interval is 0: the run stalls after its frames
        EndOfFile, // the file ended: the run halts as at "Stop"
        OpenFailed, // "Endl" could not open the file again: the run halts
    };
    std::int64_t timeMs = 0; // from the click on "Pendrel.txt ausführen"
    Does does = Does::PassedOver;
    bool loops = false; // the step read "Endl" and began the file again
    std::optional<ReadItem> endl; // the "Endl" item, when loops
    std::optional<ReadItem> item; // the item the step handled (none at the end of the file)
    bool sent = false; // the step sent four frames (a pattern)
    std::array<int, 4> bytes{}; // when sent: relay bytes of cards 1..4
    std::optional<ReadItem> interval; // Pattern, Stall: the interval item, if one came
    int intervalMs = 0; // Pattern: how long the pattern holds
};

struct Warning {
    Place place;
    std::int64_t timeMs = 0; // when the run meets it
    std::string message;
};

struct CheckResult {
    std::vector<Step> steps;
    std::vector<Warning> warnings; // in the order the run meets them, each place once
    std::optional<std::int64_t> loopPeriodMs; // a looping script: time from one "Endl" to the next
    std::optional<std::int64_t> loopStartMs; // ... and when the first "Endl" step ran
    bool stepLimitReached = false;
};

// The check gives up listing after this many steps (a script of a million
// patterns without "Endl" is still checked up to here).
inline constexpr std::size_t kMaxSteps = 100000;

// Time on the line of one pattern step's four frames (20 bytes of 11 bits at
// 9600 baud, 8N2), in microseconds.
inline constexpr std::int64_t kStepLineTimeUs = 20 * 11 * 1000000LL / 9600;

// Runs the script at path as the panel would. Nothing when the file cannot be
// opened; then reason holds the system's reason.
std::optional<CheckResult> checkScript(const std::string& path, std::string* reason = nullptr);

// "Stop", "pattern", ... for the listing.
const char* describe(Step::Does does);

} // namespace scriptcheck
