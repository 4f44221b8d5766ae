#pragma once
// pendrel-check --trace --svg: the plan and the recorded run one above the
// other, for each relay (lanes as the panel's grid reads, R1 8 at the top ..
// R4 1 at the bottom): the upper half of a lane is the plan, the lower half
// the trace, green while the relay is on; red where the two differ. Above the
// lanes, at its planned time, a mark for every step missed (red x) or sent
// twice (orange 2x); a purple mark at a send that is not in the plan; a grey
// one where the trace lost events, dropped bursts, tore a frame or hung up.
// Time runs in milliseconds from the run's first frame.
//
// Read back by programs as well: each on span is a rect of class "plan" or
// "actual", each difference one of class "differs", all with data-from and
// data-to in milliseconds, inside the lane's group (id "lane-R<card>-<relay>");
// the marks are groups of class "missed", "twice", "notinplan" and "note"
// with data-time (and data-step).
//
// The picture stays small: it draws the first kMaxDrawnSteps planned steps
// and at most kMaxDrawnFrames frames of the trace, and says what it left out.

#include "scriptcheck/run_comparison.h"

#include <cstddef>
#include <string>

namespace scriptcheck {

inline constexpr std::size_t kMaxDrawnFrames = 4000;

std::string comparisonSvg(const Comparison& c, const Plan& plan, const TracedRun& run,
                          const std::string& title);

} // namespace scriptcheck
