// The relay cards keep up with the operator, on benchsim --pace and on a
// pseudo-terminal this test reads at line rate itself (line_lag.h): after a
// switching script with 1 ms holds has run for 10 s, "Direkte Steuerung"
// brings the boxes' state to the cards within a fraction of a second (the
// line's own backlog is the library's queue, 300 ms); and after SIGTERM in the
// middle of such a script only whole ticks arrive, each one pattern, and
// nothing for longer than about two ticks' line time. What the line's reader
// itself fell behind on a loaded machine comes on top of both bounds. The
// figures are printed; the bounds asserted are generous (shared machines).
#include "tests/e2e/faults/line_lag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace {

using namespace linelag;

constexpr double kMaxLagMs = 2000; // measured 0.3 to 0.4 s
constexpr double kMaxTailMs = 250; // two ticks are 46 ms at 9600 8N2

std::string testName(const ::testing::TestParamInfo<LineKind>& info)
{
    return info.param == LineKind::Benchsim ? "benchsim_paced" : "pty_read_at_line_rate";
}

class LineLag : public ::testing::TestWithParam<LineKind> { };

TEST_P(LineLag, DirectControlReachesTheCardsSoonAfterAFastScript)
{
    const auto line = makeLine(GetParam());
    const FastScriptResult r = fastScriptThenDirectControl(*line, PENDREL_PATH, 1, 10000);
    ASSERT_TRUE(r.ran) << r.failure;
    std::printf("LAG\t%s\tscript with 1 ms holds for 10 s, then \"Direkte Steuerung\": "
                "the boxes on all four cards after %.0f ms; the reader fell %.1f ms behind\n",
                kindName(GetParam()), r.lagMs, r.readerLagMs);
    // Whatever the line's reader fell behind comes on top (a loaded machine).
    EXPECT_LT(r.lagMs, kMaxLagMs + r.readerLagMs);
    EXPECT_GT(r.lagMs, 0);
    EXPECT_EQ(r.errors, 0) << "torn frames on the line";
}

TEST_P(LineLag, AfterSigtermOnlyWholeTicksArriveAndSoonEnd)
{
    const auto line = makeLine(GetParam());
    const TailResult r = sigtermWithBacklog(*line, PENDREL_PATH, 1, 3000);
    ASSERT_TRUE(r.ran) << r.failure;
    std::printf("TAIL\t%s\tSIGTERM 3 s into a script with 1 ms holds: ended with %d after "
                "%.0f ms; %d frames after the signal, the last ending %.1f ms after it; "
                "%d frames after the exit was seen, the last ending %.1f ms after it; "
                "the reader fell %.1f ms behind\n",
                kindName(GetParam()), r.exitStatus, r.exitMs, r.framesAfterSignal,
                r.tailAfterSignalMs, r.framesAfterExit, r.tailAfterExitMs, r.readerLagMs);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.mixedGroups, 0) << "first: " << r.firstMixed;
    EXPECT_EQ(r.errorsAfterSignal, 0) << "torn frames after the signal";
    // Two ticks' line time beyond what the line's reader fell behind: a
    // library that let its queue (300 ms) out at the close would go past.
    EXPECT_LE(r.tailAfterExitMs, kMaxTailMs + r.readerLagMs);
}

INSTANTIATE_TEST_SUITE_P(Lines, LineLag,
                         ::testing::Values(LineKind::Benchsim, LineKind::TestReadPty), testName);

} // namespace
