// How far the relay cards trail the operator when Pendrel sends faster than
// the line, or the line stalls; Pendrel itself under an Xvfb of our own, on
// each kind of line of tests/e2e/faults/line_lag.h (benchsim --pace, and a
// pseudo-terminal this program reads at line rate). Figures, per line:
//   - a script with 1 ms holds for 10 s, then "Direkte Steuerung": from the
//     click to the boxes' state on all four cards;
//   - SIGTERM 3 s into such a script: from the signal to the last byte on the
//     line, the frames that came after the program was seen gone, and ticks
//     that mixed two patterns (torn);
//   - the line stalls (its reader stops) for the given seconds with direct
//     control running; half a second before its end, Check1 is ticked: from
//     the end of the stall to card 1 carrying it, which is how long the line
//     still carries ticks from the stall. On a pseudo-terminal the library
//     cannot see the stall until the kernel's buffer is full, so this grows
//     with the stall (200 bytes a second of direct control) up to that
//     buffer's size.
//
// Usage: line_lag_bench [seconds of stall, default 20]

#include "bench/common/figure_table.h"
#include "tests/e2e/faults/line_lag.h"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace linelag;

int main(int argc, char** argv)
{
    const int stallSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    int status = 0;
    for (LineKind kind : {LineKind::Benchsim, LineKind::TestReadPty}) {
        const std::string on = std::string(", ") + kindName(kind);
        {
            const auto line = makeLine(kind);
            const FastScriptResult r = fastScriptThenDirectControl(*line, PENDREL_PATH, 1, 10000);
            if (!r.ran) {
                std::fprintf(stderr, "line_lag_bench: %s: %s\n", kindName(kind), r.failure.c_str());
                status = 1;
            } else {
                benchfig::printFigure("Pendrel, 1 ms holds for 10 s, then \"Direkte Steuerung\": "
                                      "boxes on the cards after"
                                          + on,
                                      r.lagMs, "ms", "< 500");
                benchfig::printFigure("Pendrel, 1 ms holds for 10 s: torn frames" + on, r.errors,
                                      "frames", "0");
            }
        }
        {
            const auto line = makeLine(kind);
            const TailResult r = sigtermWithBacklog(*line, PENDREL_PATH, 1, 3000);
            if (!r.ran) {
                std::fprintf(stderr, "line_lag_bench: %s: %s\n", kindName(kind), r.failure.c_str());
                status = 1;
            } else {
                const std::string what = "Pendrel, SIGTERM 3 s into 1 ms holds: ";
                benchfig::printFigure(what + "program gone after" + on, r.exitMs, "ms");
                benchfig::printFigure(what + "last byte on the line after the signal" + on,
                                      r.tailAfterSignalMs, "ms", "~ exit + 2 ticks (46 ms)");
                benchfig::printFigure(what + "frames after the program was gone" + on,
                                      r.framesAfterExit, "frames", "<= 8 (two ticks)");
                benchfig::printFigure(what + "ticks mixing two patterns or torn" + on,
                                      r.mixedGroups + r.errorsAfterSignal, "ticks", "0");
            }
        }
        {
            const auto line = makeLine(kind);
            const StallResult r = stallThenBox(*line, PENDREL_PATH, stallSeconds * 1000);
            if (!r.ran) {
                std::fprintf(stderr, "line_lag_bench: %s: %s\n", kindName(kind), r.failure.c_str());
                status = 1;
            } else {
                benchfig::printFigure(
                    "Pendrel, direct control, line stalled " + std::to_string(stallSeconds)
                        + " s, box ticked at its end: on card 1 after the stall" + on,
                    r.stalenessMs, "ms", "pty: what it took during the stall");
            }
        }
    }
    return status;
}
