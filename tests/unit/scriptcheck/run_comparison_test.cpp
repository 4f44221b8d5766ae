// pendrel-check --trace's core: a recorded run (made-up traces of the
// panel's sends) set against the script's plan: where the run starts, each
// step's onset error, steps missed or sent twice, sends not in the plan, the
// summary and the picture.

#include "scriptcheck/comparison_svg.h"
#include "scriptcheck/run_comparison.h"
#include "tests/unit/scriptcheck/made_up_trace.h"

#include <gtest/gtest.h>

#include <QString>
#include <QXmlStreamReader>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using relaybench::testing::Bytes;
using relaybench::testing::Send;
using relaybench::testing::traceOf;

class Folder {
public:
    Folder()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "runcompare-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~Folder() { std::filesystem::remove_all(m_path); }
    std::string write(const std::string& content, const std::string& name) const
    {
        const auto file = m_path + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

private:
    std::string m_path;
};

struct Compared {
    scriptcheck::Plan plan;
    scriptcheck::TracedRun run;
    scriptcheck::Comparison comparison;
};

Compared compare(const std::string& script, const std::string& trace, int port = 0)
{
    Folder folder;
    const std::string path = folder.write(script, "Pendrel.txt");
    std::istringstream in(trace);
    Compared c;
    c.run = scriptcheck::readTracedRun(benchsim::readerOf(in), port);
    const std::int64_t span = c.run.sends.empty()
        ? 0
        : (c.run.sends.back().onsetUs - c.run.sends.front().onsetUs) / 1000 + 1;
    std::string reason;
    const auto plan = scriptcheck::planRun(path, span, &reason);
    EXPECT_TRUE(plan) << reason;
    c.plan = plan.value_or(scriptcheck::Plan{});
    c.comparison = scriptcheck::compareRun(c.plan, c.run);
    return c;
}

// Three patterns 100 ms apart, then "Stop": planned at 50, 150 and 250 ms
// from the click, so 0, 100 and 200 ms from the run's first frame.
const std::string kThree = "11110000000000000000000000000000,100\n"
                           "00001111000000000000000000000000,100\n"
                           "00000000000000000000000011111111,100\n"
                           "Stop\n";
const Bytes kA{240, 0, 0, 0}, kB{15, 0, 0, 0}, kC{0, 0, 0, 255}, kOff{0, 0, 0, 0};

struct ComparisonCase {
    const char* name;
    std::string script;
    std::vector<Send> sends;
    std::vector<std::string> steps; // per planned step: "+1.500", "missed", "+0.000 x2"
    std::size_t notInPlan = 0, before = 0, after = 0;
    std::optional<double> toleranceMs;
    bool departs = false;
};

void PrintTo(const ComparisonCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<std::string> stepWords(const scriptcheck::Comparison& c)
{
    std::vector<std::string> out;
    for (const auto& s : c.steps) {
        char error[32];
        std::snprintf(error, sizeof error, "%+.3f", s.errorUs ? *s.errorUs / 1000.0 : 0.0);
        out.push_back(s.errorUs
                          ? std::string(error) + (s.sends > 1 ? " x" + std::to_string(s.sends) : "")
                          : "missed");
    }
    return out;
}

const ComparisonCase kCases[] = {
    {"on_time",
     kThree,
     {{1000, kA}, {1100, kB}, {1200, kC}},
     {"+0.000", "+0.000", "+0.000"},
     0,
     0,
     0,
     std::nullopt,
     false},
    {"late_and_early_within_the_tolerance",
     kThree,
     {{1000, kA}, {1102.5, kB}, {1199, kC}},
     {"+0.000", "+2.500", "-1.000"},
     0,
     0,
     0,
     3.0,
     false},
    {"late_beyond_the_tolerance",
     kThree,
     {{1000, kA}, {1102.5, kB}, {1199, kC}},
     {"+0.000", "+2.500", "-1.000"},
     0,
     0,
     0,
     2.0,
     true},
    {"step_missed",
     kThree,
     {{1000, kA}, {1200, kC}},
     {"+0.000", "missed", "+0.000"},
     0,
     0,
     0,
     std::nullopt,
     true},
    {"step_sent_twice",
     kThree,
     {{1000, kA}, {1100, kB}, {1130, kB}, {1200, kC}},
     {"+0.000", "+0.000 x2", "+0.000"},
     0,
     0,
     0,
     std::nullopt,
     true},
    {"send_not_in_the_plan",
     kThree,
     {{1000, kA}, {1100, kB}, {1140, {1, 2, 3, 4}}, {1200, kC}},
     {"+0.000", "+0.000", "+0.000"},
     1,
     0,
     0,
     std::nullopt,
     true},
    // Direct control sent the first pattern too before the run: the run
    // starts where the plan's steps follow.
    {"direct_control_before_the_run",
     kThree,
     {{600, kOff}, {700, kA}, {800, kA}, {900, kA}, {1000, kA}, {1100, kB}, {1200, kC}},
     {"+0.000", "+0.000", "+0.000"},
     0,
     4,
     0,
     std::nullopt,
     false},
    {"sends_after_the_run",
     kThree,
     {{1000, kA}, {1100, kB}, {1200, kC}, {1400, kOff}},
     {"+0.000", "+0.000", "+0.000"},
     0,
     0,
     1,
     std::nullopt,
     false},
    // A looping script is planned on for as long as the trace lasts.
    {"loop_planned_as_long_as_the_trace",
     "11110000000000000000000000000000,100\n00001111000000000000000000000000,100\nEndl\n",
     {{1000, kA}, {1100, kB}, {1200, kA}, {1300, kB}, {1400, kA}, {1500, kB}},
     {"+0.000", "+0.000", "+0.000", "+0.000", "+0.000", "+0.000"},
     0,
     0,
     0,
     std::nullopt,
     false},
    // Card 3's frame of the second step torn: cards 1 and 2 are a send cut
    // short, card 4 one of its own; neither is the step's.
    {"torn_frame_in_a_step",
     kThree,
     {{1000, kA}, {1100, kB, 1, 3}, {1200, kC}},
     {"+0.000", "missed", "+0.000"},
     2,
     0,
     0,
     std::nullopt,
     true},
    // A script that ends is planned to its end: a run cut short misses the rest.
    {"run_cut_short_misses_the_rest",
     kThree,
     {{1000, kA}},
     {"+0.000", "missed", "missed"},
     0,
     0,
     0,
     std::nullopt,
     true},
    {"first_pattern_not_in_the_trace",
     kThree,
     {{1000, kOff}, {1100, kOff}},
     {},
     0,
     0,
     0,
     std::nullopt,
     true},
};

class RunComparison : public ::testing::TestWithParam<ComparisonCase> { };

TEST_P(RunComparison, StepsAgainstThePlan)
{
    const ComparisonCase& c = GetParam();
    const Compared r = compare(c.script, traceOf(c.sends));
    EXPECT_EQ(stepWords(r.comparison), c.steps);
    EXPECT_EQ(r.comparison.notInPlan.size(), c.notInPlan);
    EXPECT_EQ(r.comparison.before, c.before);
    EXPECT_EQ(r.comparison.after, c.after);
    EXPECT_EQ(scriptcheck::departs(r.comparison, c.toleranceMs), c.departs);
}

INSTANTIATE_TEST_SUITE_P(Table, RunComparison, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Errors 0, +1 and +2 ms over the run's 200 ms: median +1, p95 and max 2 (at
// the third step), and a drift of 2 ms.
TEST(RunComparisonSummary, MedianPercentileMaximumAndDrift)
{
    const Compared r = compare(kThree, traceOf({{1000, kA}, {1101, kB}, {1202, kC}}));
    const auto& c = r.comparison;
    EXPECT_DOUBLE_EQ(c.medianMs, 1.0);
    EXPECT_DOUBLE_EQ(c.p95Ms, 2.0);
    EXPECT_DOUBLE_EQ(c.maxMs, 2.0);
    EXPECT_EQ(c.maxStep, 2u);
    EXPECT_NEAR(c.driftMs, 2.0, 1e-9);
    EXPECT_NEAR(c.spanS, 0.2, 1e-12);
    const std::string listing
        = scriptcheck::comparisonListing(c, r.plan, r.run, "t.trace", "P.txt");
    EXPECT_NE(listing.find("onset error: median +1.000 ms, p95 2.000 ms, max 2.000 ms (step 3); "
                           "drift +2.000 ms over 0.2 s"),
              std::string::npos)
        << listing;
}

TEST(RunComparisonListing, OneLinePerStepAndWhatWasNotCompared)
{
    const Compared r = compare(kThree, traceOf({{900, kOff}, {1000, kA}, {1240, kC}}));
    EXPECT_EQ(scriptcheck::comparisonListing(r.comparison, r.plan, r.run, "t.trace", "P.txt"),
              "t.trace against P.txt on COM1: the run starts at 2026-12-13T10:00:01.000000Z (its "
              "first frame)\n"
              "  step  item          planned ms     actual ms    error ms  cards R1..R4\n"
              "     1  1:1                0.000         0.000      +0.000  240 0 0 0\n"
              "     2  2:1              100.000             -      missed  15 0 0 0\n"
              "     3  3:1              200.000       240.000     +40.000  0 0 0 255\n"
              "not compared: 1 sends before the run, 0 after it\n"
              "steps: 3 planned, 2 found, 1 missed, 0 sent twice, 0 sends not in the plan\n"
              "onset error: median +40.000 ms, p95 40.000 ms, max 40.000 ms (step 3); drift "
              "+40.000 ms over 0.2 s\n");
}

// Frames of another port are left out (and said so); --port chooses.
TEST(RunComparisonPorts, TheFirstPortWithFramesOrTheOneChosen)
{
    const std::string trace
        = traceOf({{500, kOff, 2}, {1000, kA}, {1100, kB}, {1200, kC}, {1300, kOff, 2}});
    const Compared first = compare(kThree, trace);
    EXPECT_EQ(first.run.port, 2);
    EXPECT_FALSE(first.comparison.found);
    const Compared chosen = compare(kThree, trace, 1);
    EXPECT_EQ(chosen.run.port, 1);
    EXPECT_EQ(chosen.run.otherPorts, std::vector<int>{2});
    EXPECT_EQ(stepWords(chosen.comparison),
              (std::vector<std::string>{"+0.000", "+0.000", "+0.000"}));
}

// Lost events and dropped bursts in the run are noted where they happened.
TEST(RunComparisonNotes, LossesInTheTraceAreNoted)
{
    std::string trace = traceOf({{1000, kA}});
    trace += "# lost 20 events\n2026-12-13T10:00:01.150000Z 501.150000 COM1 drop 20\n";
    trace += traceOf({{1200, kC}}).substr(trace.find('\n') + 1);
    const Compared r = compare(kThree, trace);
    const std::string listing
        = scriptcheck::comparisonListing(r.comparison, r.plan, r.run, "t.trace", "P.txt");
    EXPECT_NE(listing.find("in the trace: 0.019 ms 20 events lost from the trace\n"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("in the trace: 150.000 ms the library dropped 20 bytes sent before "
                           "(whole bursts that never went out)\n"),
              std::string::npos)
        << listing;
}

// The picture: 32 lanes, each with the plan's and the trace's on spans, red
// where they differ, and a mark for the step missed.
TEST(ComparisonSvg, PlanAboveTheRunWithTheDifferencesMarked)
{
    const Compared r = compare(kThree, traceOf({{1000, kA}, {1200, kC}}));
    const std::string svg = scriptcheck::comparisonSvg(r.comparison, r.plan, r.run, "t against P");
    QXmlStreamReader xml(QByteArray(svg.data(), static_cast<qsizetype>(svg.size())));
    std::map<std::string, std::vector<std::string>> spans; // "R1-4 plan" -> "100.000-200.000"
    std::vector<std::string> marks;
    int lanes = 0;
    std::string lane;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        const auto a = xml.attributes();
        if (xml.name() == QLatin1String("g")) {
            lane.clear();
            if (a.value("id").startsWith(QLatin1String("lane-R"))) {
                ++lanes;
                lane = a.value("id").mid(5).toString().toStdString();
            } else if (!a.value("class").isEmpty()) {
                marks.push_back(a.value("class").toString().toStdString() + " "
                                + a.value("data-time").toString().toStdString());
            }
        } else if (xml.name() == QLatin1String("rect") && !lane.empty()
                   && a.value("class") != QLatin1String("lane")) {
            spans[lane + " " + a.value("class").toString().toStdString()].push_back(
                a.value("data-from").toString().toStdString() + "-"
                + a.value("data-to").toString().toStdString());
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(lanes, 32);
    // R1 relay 4 (weight 8): on in the plan from 100 to 200 ms; the trace
    // never switched it (step 2 missed).
    EXPECT_EQ(spans["R1-4 plan"], std::vector<std::string>{"100.000-200.000"});
    EXPECT_EQ(spans["R1-4 actual"], std::vector<std::string>{});
    EXPECT_EQ(spans["R1-4 differs"], std::vector<std::string>{"100.000-200.000"});
    // R1 relay 8: on until 100 ms in the plan, until the third step (at its
    // card 1 frame's last byte) in the trace.
    EXPECT_EQ(spans["R1-8 plan"], std::vector<std::string>{"0.000-100.000"});
    EXPECT_EQ(spans["R1-8 actual"], std::vector<std::string>{"0.004-200.004"});
    EXPECT_EQ(spans["R1-8 differs"], std::vector<std::string>{"100.000-200.004"});
    EXPECT_EQ(spans["R4-1 plan"], std::vector<std::string>{"200.000-300.000"});
    EXPECT_EQ(marks, std::vector<std::string>{"missed 100.000"});
}

} // namespace
