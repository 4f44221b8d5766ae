// The switching script's step schedule: when steps fall due given when they
// actually began (microseconds from the click), and how the window's timer is
// armed and held. Times are given, not measured.

#include "relaypanel/core/step_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using relaypanel::StepSchedule;
using std::chrono::microseconds;
using std::chrono::milliseconds;

namespace {

const StepSchedule::Clock::time_point kOrigin{};

StepSchedule::Clock::time_point at(long long us)
{
    return kOrigin + microseconds(us);
}

long long us(StepSchedule::Clock::time_point t)
{
    return std::chrono::duration_cast<microseconds>(t - kOrigin).count();
}

struct Step {
    long long lateUs; // how long after its due time the step began
    int intervalMs; // the interval in force after it
};

struct ScheduleCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<long long> expectedDueUs; // due time of each step, the first included
};

void PrintTo(const ScheduleCase& c, std::ostream* os)
{
    *os << c.name;
}

class StepScheduleTest : public ::testing::TestWithParam<ScheduleCase> { };

TEST_P(StepScheduleTest, DueTimes)
{
    const ScheduleCase& c = GetParam();
    StepSchedule schedule;
    schedule.start(at(50000));
    ASSERT_EQ(c.steps.size() + 1, c.expectedDueUs.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        ASSERT_TRUE(schedule.due());
        EXPECT_EQ(us(*schedule.due()), c.expectedDueUs[i]) << "step " << i;
        const auto began = *schedule.due() + microseconds(c.steps[i].lateUs);
        schedule.advance(milliseconds(c.steps[i].intervalMs), began);
        // Whatever came before, the pattern this step sent holds its interval,
        // less the tolerance at most.
        ASSERT_TRUE(schedule.due());
        EXPECT_GE(*schedule.due() - began,
                  milliseconds(c.steps[i].intervalMs) - StepSchedule::kLateTolerance)
            << "step " << i << " held " << us(*schedule.due()) - us(began) << " us";
    }
    EXPECT_EQ(us(*schedule.due()), c.expectedDueUs.back());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, StepScheduleTest,
    ::testing::Values(
        ScheduleCase{
            "OnTime", {{0, 1000}, {0, 1000}, {0, 2000}}, {50000, 1050000, 2050000, 4050000}},
        // Each step late within the tolerance: the later steps stay on the
        // click's schedule.
        ScheduleCase{"LateStepsWithinTheToleranceDoNotDrift",
                     {{900, 10}, {1000, 10}, {400, 10}, {999, 10}},
                     {50000, 60000, 70000, 80000, 90000}},
        // A hair past the tolerance: the next step falls one whole interval
        // after it, and so on from there.
        ScheduleCase{
            "LateByMoreThanTheToleranceStartsAfresh", {{1001, 10}, {0, 10}}, {50000, 61001, 71001}},
        // Steps held back by a line slower than they are (a 1 ms script at
        // 9600 baud): each starts afresh, each pattern holds its interval.
        ScheduleCase{"StepsHeldBackByTheLineEachHoldTheirInterval",
                     {{21900, 1}, {21900, 1}, {0, 1}},
                     {50000, 72900, 95800, 96800}},
        // Stopped for 300 ms in a run of 20 ms holds: one step when it wakes,
        // then holds of 20 ms again, never a burst of the 15 steps missed.
        ScheduleCase{"PauseOf300MsDuringTwentyMsHolds",
                     {{0, 20}, {300000, 20}, {0, 20}, {0, 20}},
                     {50000, 70000, 390000, 410000, 430000}},
        // Late before a long hold: the long hold is not cut to make up time.
        ScheduleCase{"LateBeforeALongHoldStillHoldsItWhole",
                     {{0, 10}, {30000, 100}, {0, 10}},
                     {50000, 60000, 190000, 200000}},
        // Seconds late before a minute's hold: the minute is whole.
        ScheduleCase{"SecondsLateBeforeAMinuteHoldHoldsItWhole",
                     {{3000000, 60000}, {0, 60000}},
                     {50000, 63050000, 123050000}},
        // A step far behind (a suspended machine) starts a new schedule from itself.
        ScheduleCase{"FarBehindStartsAfresh", {{1000001, 20}, {0, 20}}, {50000, 1070001, 1090001}},
        ScheduleCase{"LongestInterval", {{0, 2147483647}}, {50000, 50000 + 2147483647LL * 1000}}),
    [](const auto& info) { return info.param.name; });

TEST(StepSchedule, StoppedHasNoDueStepAndIgnoresAdvance)
{
    StepSchedule schedule;
    EXPECT_FALSE(schedule.due());
    schedule.advance(milliseconds(10), at(0));
    EXPECT_FALSE(schedule.due());
    schedule.start(at(5));
    schedule.stop();
    EXPECT_FALSE(schedule.due());
}

struct WakeCase {
    std::string name;
    long long dueUs;
    long long nowUs;
    long long expectedDelayMs;
};

void PrintTo(const WakeCase& c, std::ostream* os)
{
    *os << c.name;
}

class WakeDelay : public ::testing::TestWithParam<WakeCase> { };

TEST_P(WakeDelay, ArmsBeforeTheDueTime)
{
    const WakeCase& c = GetParam();
    const auto delay = StepSchedule::wakeDelay(at(c.dueUs), at(c.nowUs));
    EXPECT_EQ(delay.count(), c.expectedDelayMs);
    if (c.dueUs - c.nowUs <= StepSchedule::kWakeLead.count())
        return;
    // However late the event loop wakes (up to 1 ms, and the kernel's slack
    // for a wait of that length: a two-hundredth, at most 100 ms), it wakes
    // before the due time, and never earlier than the lead, the millisecond
    // and the slack.
    const long long delayUs = delay.count() * 1000;
    const long long slackUs = std::min(delayUs / 200, 100000LL);
    EXPECT_LE(c.nowUs + delayUs + 1000 + slackUs, c.dueUs);
    const long long leadUs = StepSchedule::kWakeLead.count();
    const long long spanSlackUs = std::min((c.dueUs - c.nowUs - leadUs) / 200, 100000LL);
    EXPECT_GE(c.nowUs + delayUs, c.dueUs - leadUs - 1000 - spanSlackUs);
}

INSTANTIATE_TEST_SUITE_P(
    Arming, WakeDelay,
    ::testing::Values(WakeCase{"FiftyMs", 50000, 0, 48},
                      // 998.5 ms to wake less its slack of 4.99 ms, rounded down.
                      WakeCase{"FractionRoundsDown", 1000700, 0, 994},
                      // The example's longest hold: its wait may end 10 ms late.
                      WakeCase{"TwoSeconds", 2000000, 0, 1988},
                      WakeCase{"SlackStopsAt100Ms", 60000000, 0, 59898},
                      WakeCase{"JustOverTheLead", 3600, 0, 2},
                      WakeCase{"WithinTheLead", 1400, 0, 0}, WakeCase{"AlreadyDue", 1000, 5000, 0}),
    [](const auto& info) { return info.param.name; });

TEST(StepStart, HeldToTheDueTimeOrAtOnceWhenLate)
{
    EXPECT_EQ(us(*StepSchedule::stepStart(at(10000), at(8000))), 10000);
    EXPECT_EQ(us(*StepSchedule::stepStart(at(10000), at(7000))), 10000);
    EXPECT_EQ(us(*StepSchedule::stepStart(at(10000), at(10000))), 10000);
    EXPECT_EQ(us(*StepSchedule::stepStart(at(10000), at(12500))), 12500);
    // Woken more than kMaxHold early: the timer is armed again, nothing is held.
    EXPECT_FALSE(StepSchedule::stepStart(at(10000), at(6999)));
}

} // namespace
