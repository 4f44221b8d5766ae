// The tick pacer: given when ticks arrive (microseconds from an origin), when
// their work begins. Times are given, not measured.

#include "relaypanel/core/tick_pacer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using relaypanel::TickPacer;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

struct Arrival {
    long long atUs;
    int intervalMs = 100;
};

struct PacerCase {
    std::string name;
    std::vector<Arrival> arrivals;
    std::vector<long long> expectedWorkUs;
};

void PrintTo(const PacerCase& c, std::ostream* os)
{
    *os << c.name;
}

class TickPacerTest : public ::testing::TestWithParam<PacerCase> { };

TEST_P(TickPacerTest, WorkTimes)
{
    const PacerCase& c = GetParam();
    ASSERT_EQ(c.arrivals.size(), c.expectedWorkUs.size());
    TickPacer pacer;
    const TickPacer::Clock::time_point origin{};
    for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
        const Arrival& a = c.arrivals[i];
        const auto now = origin + microseconds(a.atUs);
        const auto work = pacer.workTime(now, milliseconds(a.intervalMs));
        EXPECT_EQ(std::chrono::duration_cast<microseconds>(work - origin).count(),
                  c.expectedWorkUs[i])
            << "tick " << i;
        // Never before the tick, never held longer than the pacer promises.
        EXPECT_GE(work, now);
        EXPECT_LE(work - now, TickPacer::kMaxHold);
    }
}

// Schedule every 100 ms (0, 100000, 200000, ...); the event loop wakes 0..1 ms late.
INSTANTIATE_TEST_SUITE_P(
    Grid, TickPacerTest,
    ::testing::Values(PacerCase{"ChangingLatenessGivesEvenStarts",
                                {{300}, {100900}, {200100}, {300600}, {400000}},
                                {1500, 101500, 201500, 301500, 401500}},
                      // A tick later than its grid point starts at once; the grid stays.
                      PacerCase{"LateTickStartsAtOnceAndGridStays",
                                {{300}, {101900}, {200200}},
                                {1500, 101900, 201500}},
                      // More than half an interval late: the timer was restarted (or the
                      // program fell far behind); a new grid from that tick.
                      PacerCase{"RestartLaterStartsNewGrid",
                                {{300}, {100500}, {400000}, {500300}},
                                {1500, 101500, 401200, 501200}},
                      // A restart that lands well before the next grid point is not held
                      // back to it.
                      PacerCase{"RestartEarlierStartsNewGrid",
                                {{300}, {100500}, {190000}, {290100}},
                                {1500, 101500, 191200, 291200}},
                      PacerCase{"IntervalChangeStartsNewGrid",
                                {{300}, {50300, 50}, {100400, 50}},
                                {1500, 51500, 101500}}),
    [](const ::testing::TestParamInfo<PacerCase>& info) { return info.param.name; });

} // namespace
