#pragma once
// What a switching script will do when the panel runs it, worked out before any
// relay moves: the steps with their times, the loop period of a looping script,
// and warnings about the traps that only show once the relays switch.
//
// How it works: the check runs the panel's own SwitchingScript (the same item
// reader, classing, pattern reading, interval and step code) against a line
// that drops the frames, on a clock of its own that jumps from one due step to
// the next. Each step's outcome (StepOutcome: the items with their places, what
// the step took them for, the relay bytes, the interval) is kept as it came
// and is all the listing, the warnings and the picture are made from. So a run
// of hours is checked in moments, and the check can never disagree with the
// panel about what the script means. It stops at "Stop", at the end of the
// file, at a stall, after the second "Endl" of a looping script (one whole
// loop seen), or after kMaxSteps steps.

#include "benchfile/bench_file.h"
#include "relaylink/serial_line.h"
#include "relaypanel/core/switching_script.h"
#include "seriallib/line_rules.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scriptcheck {

// The line the check runs the panel's script against: its frames go nowhere,
// each step's outcome says what it sent.
class NoLine final : public relaylink::SerialLine {
public:
    int OPENCOM(const char*) override { return 1; }
    void CLOSECOM() override { }
    void SENDBYTE(int) override { }
    int READBYTE() override { return -1; }
};

// Where an item starts in the file: line and column from 1, the column in bytes.
struct Place {
    std::size_t line = 0;
    std::size_t column = 0;
};

Place placeOf(const relaypanel::ScriptItemText& item);

struct Step {
    std::int64_t timeMs = 0; // from the click on "Pendrel.txt ausführen"
    // What the panel's step did. Item texts are kept up to kKeptTextBytes.
    relaypanel::StepOutcome outcome;
};

struct Warning {
    Place place;
    std::int64_t timeMs = 0; // when the run meets it
    std::string message; // valid UTF-8 (relaypanel/core/shown_text.h)
    // The step breaks an interlock of the bench file (or cannot be shown to
    // keep one): relayctl refuses to run such a script.
    bool interlock = false;
    // That interlock's name in the bench file.
    std::string rule;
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

// Of each item's text a step keeps this many bytes once its warnings are made:
// far more than the listing and the picture show, and a check of kMaxSteps
// steps over items of 64 KiB stays small.
inline constexpr std::size_t kKeptTextBytes = 256;

// The line the check assumes when asked about none: the panel's own, 9600
// baud, 8 data bits, no parity, 2 stop bits.
LineMode panelLine();

// Time on the line of one pattern step's four frames (20 bytes) at a mode, in
// nanoseconds: 22.9 ms on the panel's line.
std::int64_t stepLineTimeNs(const LineMode& line);

// Runs the script at path as the panel would, its frames on a line of the
// given mode (which only the warning about intervals shorter than a step's
// frames looks at). Nothing when the file cannot be opened; then reason holds
// the system's reason.
//
// With a bench file, every pattern step is also checked against its
// interlocks: the pattern itself, and the states between its four frames,
// which the panel sends in card order (from the pattern before it; the first
// pattern's frames meet relays of unknown state and only the pattern is
// checked).
std::optional<CheckResult> checkScript(const std::string& path, std::string* reason = nullptr,
                                       const LineMode& line = panelLine(),
                                       const benchfile::BenchFile* bench = nullptr);

} // namespace scriptcheck
