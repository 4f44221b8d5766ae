#pragma once
// What every command of relayctl shares: its complaints on standard error,
// the --times instants, and the line's state store and lock. Stop signals are
// caught as by every program (relaylink/stop_signal_trap.h): a call ends
// between two steps with the port closed and the state written.

#include "benchfile/bench_file.h"
#include "relayctl/command_line.h"
#include "relayctl/relay_plan.h"
#include "relayctl/state_store.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace relayctl {

// "relayctl: " + text on standard error, one line, odd bytes shown as \xNN
// (relaylink/shown_text.h).
void complain(const std::string& text);

// Monotonic instants (CLOCK_MONOTONIC, nanoseconds, the clock every process
// shares) of a call's stages; printed on standard error with --times as
// "times start=N locked=N ... " so a benchmark can set them against its own.
class Times {
public:
    explicit Times(bool enabled);
    void mark(const char* name);
    void print() const;
    static long long nowNs();

private:
    bool m_enabled;
    std::vector<std::pair<const char*, long long>> m_marks;
};

// The bench file of the invocation: --bench FILE, else RELAYBENCH_BENCH when
// set and not empty, else a bench without names and interlocks. Nothing (after
// a complaint with the file's line and column) when the file cannot be read
// or is not a valid bench file.
std::optional<benchfile::BenchFile> benchOf(const Invocation& inv);

// Complains about each interlock a call breaks, with a hint for one that
// cannot be checked, then the note (when not empty) and "nothing was sent".
void complainAboutInterlocks(const benchfile::BenchFile& bench,
                             const std::vector<benchfile::InterlockBreak>& breaks,
                             const std::string& note);

// The state store of the invocation's line (line_keys.h), without its lock;
// nothing, after a complaint and with the exit status in failStatus, when the
// folder cannot be used (kExitStateUnusable) or the line's name cannot be
// looked up (kExitPortNotOpened: the library could not reach it either).
std::unique_ptr<StateStore> lineStore(const Invocation& inv, int& failStatus);
// The same with the line's locks taken.
std::unique_ptr<StateStore> lockedStore(const Invocation& inv, int& failStatus);

// A moment of CLOCK_REALTIME as ISO 8601 local time to the millisecond, with
// the offset from UTC: "2026-12-13T16:40:01.123+01:00".
std::string isoLocalTime(const timespec& realtime);

// One line per card for people: "card 2  0x85  10000101  on: 1 3 8".
std::string describeCard(int card, const std::optional<int>& byte);
// {"cards": [b1, b2, b3, b4]} with null for unknown; extra members go first.
std::string cardsJson(const CardStates& cards, const std::string& extraMembers = {});

} // namespace relayctl
