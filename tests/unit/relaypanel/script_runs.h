#pragma once
// The switching script's run table: scripts with the trace of the panel's run,
// shared by the panel's own test and by pendrel-check's, which runs every row
// through both and compares them.
//
// A run is written as a trace, one entry per step:
//   "<ms after the click>:<relay bytes of cards 1..4>"  a pattern step,
//   "<ms after the click>:-"                              a step without frames,
// followed by the state it ends in: "halted", "stalled <interval>" or
// "running <interval>".

#include "relaypanel/core/switching_script.h"
#include "tests/support/recording_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace scriptRuns {

using relaybench::testing::RecordingLine;
using relaypanel::StepOutcome;
using relaypanel::SwitchingScript;
using std::chrono::milliseconds;

inline const SwitchingScript::Clock::time_point kClick{std::chrono::seconds(1000)};

inline long long msAfterClick(SwitchingScript::Clock::time_point t)
{
    return std::chrono::duration_cast<milliseconds>(t - kClick).count();
}

inline std::string state(const SwitchingScript& s)
{
    if (!s.timerEnabled())
        return s.isOpen() ? "timer off, file open" : "halted";
    if (!s.isOpen())
        return "timer on, file closed";
    return (s.stalled() ? "stalled " : "running ") + std::to_string(s.interval());
}

// Starts a run at kClick and runs up to maxSteps steps, each at its due time
// (plus lateMs), while one is due. withIntervals adds "/<interval>" after each
// step's entry: the step timer's interval after the step.
inline std::string runTrace(SwitchingScript& script, RecordingLine& line, int maxSteps,
                            double lateMs = 0, bool withIntervals = false)
{
    EXPECT_FALSE(script.start(kClick));
    std::string trace;
    for (int i = 0; i < maxSteps && script.nextDue(); ++i) {
        const auto due = *script.nextDue();
        line.clearSent();
        const StepOutcome outcome
            = script.step(due
                          + std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::duration<double, std::milli>(lateMs)));
        EXPECT_FALSE(outcome.openFailure);
        trace += std::to_string(msAfterClick(due)) + ":";
        const auto& sent = line.sentBytes();
        // The outcome says what went out on the line, no more and no less.
        EXPECT_EQ(outcome.sent(), !sent.empty());
        if (sent.empty()) {
            trace += "-";
        } else {
            EXPECT_EQ(sent.size(), 20u);
            for (std::size_t card = 0; card < 4 && sent.size() == 20; ++card) {
                EXPECT_EQ(sent[5 * card], 27);
                EXPECT_EQ(sent[5 * card + 1], int(card + 1));
                EXPECT_EQ(sent[5 * card + 2], 64);
                EXPECT_EQ(sent[5 * card + 4], 0);
                trace += (card ? "," : "") + std::to_string(sent[5 * card + 3]);
                if (outcome.pattern) {
                    EXPECT_EQ(outcome.pattern->relayBytes[card], sent[5 * card + 3]);
                }
            }
        }
        if (withIntervals)
            trace += "/" + std::to_string(script.interval());
        EXPECT_EQ(outcome.intervalMs, script.interval());
        EXPECT_EQ(outcome.run == StepOutcome::Run::Stalled, script.stalled());
        trace += " ";
    }
    return trace + state(script);
}

// A string literal with its NUL bytes, all of it but the terminating one.
template <std::size_t N>
inline std::string bytes(const char (&text)[N])
{
    return std::string(text, N - 1);
}

struct RunCase {
    std::string name;
    std::string script;
    int maxSteps;
    std::string expected;
};

inline void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

inline const std::string kExample = "11110000000000000000000000000000,1000\n"
                                    "00001111000000000000000000000000,1000\n"
                                    "00000000000000000000000011111111\n"
                                    "2000\n";

inline const std::vector<RunCase>& cases()
{
    static const std::vector<RunCase> rows{
        RunCase{"ExampleScript", kExample + "Stop\n", 10,
                "50:240,0,0,0 1050:15,0,0,0 2050:0,0,0,255 4050:- halted"},
        // "Endl" also sends the first pattern: a period of 4000 ms.
        RunCase{"ExampleWithEndl", kExample + "Endl\n", 7,
                "50:240,0,0,0 1050:15,0,0,0 2050:0,0,0,255 4050:240,0,0,0 5050:15,0,0,0 "
                "6050:0,0,0,255 8050:240,0,0,0 running 1000"},
        RunCase{"StopFirst", "Stop\n1,100\n", 10, "50:- halted"},
        RunCase{"StoppFirst", "Stopp\n", 10, "50:- halted"},
        // The first item is read again after reopening and passed over; each
        // loop costs one more interval.
        RunCase{"EndlFirst", "Endl\n1,100\nEndl\n", 6,
                "50:- 100:128,0,0,0 200:- 300:128,0,0,0 400:- 500:128,0,0,0 running 100"},
        RunCase{"EndlosFirstThenStop", "Endlos\n0,10\nStop", 5, "50:- 100:0,0,0,0 110:- halted"},
        RunCase{"PatternFollowedByStopStalls", "1\nStop\n", 10, "50:128,0,0,0 stalled 0"},
        // The second pattern is the first one's interval (1 ms) and never sent.
        RunCase{"PatternFollowedByPattern",
                "1\n0000000000000000000000000000000"
                "1\n0,100\nStop\n",
                10, "50:128,0,0,0 51:0,0,0,0 151:- halted"},
        RunCase{"OtherItemsDelayByOneIntervalEach", "1,100\nhello\nstop,STOP\n0,200\nStop", 10,
                "50:128,0,0,0 150:- 250:- 350:- 450:0,0,0,0 650:- halted"},
        RunCase{"OtherItemsBeforeTheFirstPatternTake50Ms", "# Kommentar\n\"x,y\"\n1,30\nStop", 10,
                "50:- 100:- 150:128,0,0,0 180:- halted"},
        RunCase{"PatternAfterBlanksAndInQuotes", "   01x1,20\n\"1\",20\nStop", 10,
                "50:80,0,0,0 70:128,0,0,0 90:- halted"},
        RunCase{"Positions1And3And32", "10100000000000000000000000000001,10\nStop", 5,
                "50:160,0,0,1 60:- halted"},
        RunCase{"FortyCharacterPattern", "0000000000000000000000000000000011111111,10\nStop", 5,
                "50:0,0,0,0 60:- halted"},
        RunCase{"WindowsLineEndsAndMark",
                "\xEF\xBB\xBF"
                "1,25\r\n\r\n0,25\r\nStop\r\n",
                5, "50:128,0,0,0 75:0,0,0,0 100:- halted"},
        RunCase{"IntervalWithUnit", "1,250 ms\nStop", 5, "50:128,0,0,0 300:- halted"},
        RunCase{"IntervalHalfToEvenDown", "1,2.5\nStop", 5, "50:128,0,0,0 52:- halted"},
        RunCase{"IntervalHalfToEvenUp", "1,3.5\nStop", 5, "50:128,0,0,0 54:- halted"},
        RunCase{"IntervalExponent", "1,1E3\nStop", 5, "50:128,0,0,0 1050:- halted"},
        RunCase{"IntervalBelowAHalfStalls", "1,0.4\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalLetterStalls", "1,x\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"EmptyIntervalItemStalls", "1,,Stop", 5, "50:128,0,0,0 stalled 0"},
        // Chosen: negative and out-of-range intervals stall like 0.
        RunCase{"NegativeIntervalStalls", "1,-20\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalBeyondInt32Stalls", "1,2147483648\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"HugeNegativeIntervalStalls", "1,-1E12\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"LongestIntervalRuns", "1,2147483647\nStop", 1, "50:128,0,0,0 running 2147483647"},
        // Chosen: the end of the file ends the run as "Stop" does.
        RunCase{"EmptyFileHalts", "", 5, "50:- halted"},
        RunCase{"BlankFileHalts", "\r\n  \n", 5, "50:- halted"},
        RunCase{"NoStopAtTheEnd", "1,100\n0,100\n", 5, "50:128,0,0,0 150:0,0,0,0 250:- halted"},
        RunCase{"PatternIsTheLastItem", "1,100\n0", 5, "50:128,0,0,0 150:0,0,0,0 halted"},
        RunCase{"EndlAloneEndsAtTheEndOfTheFile", "Endl", 3, "50:- 100:- halted"},
        // Odd interval texts: whatever does not come to 1..2147483647 ms stalls.
        RunCase{"IntervalMinusFiveStalls", "1,-5\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalTenToTheTwelveStalls", "1,1e12\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalBeyondDoubleStalls", "1,1e400\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalTwentyNinesStalls", "1,99999999999999999999\nStop", 5,
                "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalNaNWordStalls", "1,NaN\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalInfWordStalls", "1,inf\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalMinusZeroStalls", "1,-0\nStop", 5, "50:128,0,0,0 stalled 0"},
        RunCase{"IntervalTinyStalls", "1,1e-400\nStop", 5, "50:128,0,0,0 stalled 0"},
        // NUL bytes are ordinary bytes: an item that begins with one is passed
        // over, a NUL inside a pattern is a clear position, and a NUL before an
        // interval's digits ends its number at once (0: stalled).
        RunCase{"NulItemIsPassedOver",
                bytes("\0\0\0,1\0"
                      "1,100\nStop"),
                5, "50:- 100:160,0,0,0 200:- halted"},
        RunCase{"NulBeforeIntervalStalls",
                bytes("1,\0"
                      "100\nStop"),
                5, "50:128,0,0,0 stalled 0"},
        // Latin-1 text: its bytes are other items; an umlaut in a pattern is one
        // (clear) position.
        RunCase{"Latin1CommentAndPattern",
                "Schaltfolge f\xfcr Pr\xfc"
                "fstand\n1\xe4"
                "1,100\nStop",
                5, "50:- 100:160,0,0,0 200:- halted"},
        // UTF-16 with its byte order mark: every item begins with the mark or a
        // NUL, so none is a pattern, "Stop" or "Endl"; nothing is sent and the
        // run ends at the end of the file.
        RunCase{"Utf16LittleEndianSendsNothing",
                bytes("\xFF\xFE"
                      "1\0,\0"
                      "1\0"
                      "0\0"
                      "0\0\n\0S\0t\0o\0p\0\n\0"),
                10, "50:- 100:- 150:- 200:- 250:- halted"},
        RunCase{"Utf16BigEndianSendsNothing",
                bytes("\xFE\xFF\0"
                      "1\0,\0"
                      "1\0"
                      "0\0"
                      "0\0\n\0S\0t\0o\0p\0\n"),
                10, "50:- 100:- 150:- 200:- halted"},
        // Without a mark, little-endian UTF-16 starts with "1", NUL: one pattern
        // (card 1 gets 128), then an interval item that begins with a NUL: stalled.
        RunCase{"Utf16WithoutMarkSendsOnePatternThenStalls",
                bytes("1\0,\0"
                      "1\0"
                      "0\0"
                      "0\0\n\0"),
                10, "50:128,0,0,0 stalled 0"},
        // A stray UTF-8 continuation byte (0xB0, a Latin-1 degree sign cut from
        // its lead byte) is a position of its own: the final 1 stands at
        // position 33 and is ignored, so card 4 gets 0.
        RunCase{"LoneContinuationByteIsAPosition", "0\xB0" + std::string(30, '0') + "1,100\nStop\n",
                5, "50:0,0,0,0 150:- halted"},
        // A quoted item runs to the next double quote, line ends included: the
        // pattern "1<LF>0" (card 1 gets 128) holds 100 ms.
        RunCase{"QuotedPatternAcrossALineEnd", "\"1\n0\",100\nStop\n", 5,
                "50:128,0,0,0 150:- halted"},
        // CR and LF inside the quotes are positions 2 and 3: the 1 after them is
        // position 4 (16).
        RunCase{"QuotedPatternAcrossCrLf", "\"1\r\n1\",100\r\nStop\r\n", 5,
                "50:144,0,0,0 150:- halted"},
        // A quote that is never closed runs to the end of the file: the rest is
        // one item, passed over, and the run ends there.
        RunCase{"UnclosedQuoteRunsToTheEnd", "1,100\n\"x\n0,100\nStop\n", 5,
                "50:128,0,0,0 150:- 250:- halted"},
        // The interval item may be quoted across lines as well; the leading
        // number passes over the line feed.
        RunCase{"QuotedIntervalAcrossALineEnd", "1,\"\n250\"\nStop", 5,
                "50:128,0,0,0 300:- halted"}};
    return rows;
}

} // namespace scriptRuns
