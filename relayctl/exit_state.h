#pragma once
// What run and watch leave the relays at when they end (--on-exit keep, off
// or pattern BITS), by whatever way they end once their port is open: the end
// of the script, Stop, a stall, a stop signal, the line staying away, an
// error. Only SIGKILL ends them without it.
//
// The pattern is checked against the bench file's interlocks at the start,
// before anything is sent: an order of its four frames is found that passes
// no forbidden state whatever the cards hold before them (each card not yet
// sent to taken as unknown), so the same order will do at the end, from any
// state that keeps the interlocks.
//
// At the end the four frames go out with the stop signals held, are drained
// through the serial library (DRAINCOM, LINEREPORT), and only when they went
// out whole are the cards recorded with the pattern; otherwise all four are
// recorded as unknown.

#include "benchfile/bench_file.h"
#include "relayctl/command_line.h"
#include "relayctl/relay_plan.h"
#include "relaylink/library_binding.h"

#include <optional>
#include <string>
#include <vector>

namespace relayctl {

struct ExitPlan {
    OnExit kind = OnExit::Keep;
    std::array<int, kCards> bytes{};
    std::vector<int> order; // card numbers, in the order their frames go out
};

// The plan of the invocation; nothing (after the refusal on standard error)
// when the pattern breaks an interlock or no order of its frames can be shown
// to keep them.
std::optional<ExitPlan> planExit(const Invocation& inv, const benchfile::BenchFile& bench);

// "off" or "pattern BITS".
std::string describeExit(const Invocation& inv);

// Sends the plan's frames on the open line (nothing for keep) and waits until
// they left it. Gives the cards to record: the pattern when its frames went
// out whole, all unknown otherwise (after a complaint naming the port). The
// line must be up: a line that is away is reported as such, and nothing is
// sent. `failed` is set when the frames did not go out.
CardStates applyExit(const Invocation& inv, const ExitPlan& plan, relaylink::LibraryBinding& line,
                     int stopBits, bool& failed);

// One line on standard output saying what the end left the cards at:
// "on exit: off, cards R1..R4 get 0 0 0 0" or, with --json,
// {"on_exit": "off", "sent": true, "cards": [0, 0, 0, 0]}.
void printExit(const Invocation& inv, const CardStates& recorded, bool sent);

} // namespace relayctl
