/*
 * Checks a switching script by stepping it from a zero click time and turning each step's outcome
 * into warnings: pattern length and characters, intervals that stall, are negative or shorter than
 * a step's time on the line, items passed over, and a script ending with no keyword. With a bench
 * file it also checks the interlocks, both for the pattern and for the states between the four
 * frames, which go out card by card. WarningList keeps one warning per place and message, so a
 * loop that passes an item again adds nothing. checkScript keeps at most kMaxSteps steps and trims
 * their item texts, and it stops at the second loop, which gives the loop's start and period.
 */
#include "scriptcheck/script_check.h"

#include "relaylink/relay_frame.h"
#include "relaylink/serial_line.h"
#include "relaypanel/core/shown_text.h"
#include "relaypanel/core/step_words.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <tuple>
#include <utility>

namespace scriptcheck {

namespace {

using relaypanel::intervalClause;
using relaypanel::intervalWords;
using relaypanel::ItemKind;
using relaypanel::quotedText;
using relaypanel::ScriptItemText;
using relaypanel::StepOutcome;
using relaypanel::SwitchingScript;

// The number of characters a pattern is expected to have.
constexpr std::size_t kPatternPositions = 32;

// Compares only the first word.size() characters, ignoring ASCII case, so "STOPP" starts with
// "stop"; a text shorter than the word never matches.
bool startsCaseless(std::string_view text, std::string_view word)
{
    if (text.size() < word.size())
        return false;
    return std::equal(word.begin(), word.end(), text.begin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a))
            == std::tolower(static_cast<unsigned char>(b));
    });
}

// Collects the warnings of one check, each place and message once, however
// often a loop passes it.
class WarningList {
public:
    // Keeps a reference to out, which must outlive the list.
    explicit WarningList(std::vector<Warning>& out)
        : m_out(out)
    { }

    // rule: the name of the bench file's interlock the step breaks, if any.
    void add(const Place& place, std::int64_t timeMs, std::string message,
             std::optional<std::string> rule = std::nullopt)
    {
        // The key is line, column and message only, so a repeat at another time or with another
        // rule is dropped and the first one stays.
        if (!m_seen.emplace(place.line, place.column, message).second)
            return;
        // The rule is stored as a flag and a name, with an empty name when there is no rule.
        m_out.push_back(
            {place, timeMs, std::move(message), rule.has_value(), rule.value_or(std::string())});
    }

private:
    std::vector<Warning>& m_out;
    std::set<std::tuple<std::size_t, std::size_t, std::string>> m_seen;
};

// From the reading the panel sent the pattern with.
void warnAboutPattern(WarningList& warnings, const ScriptItemText& item,
                      const relaypanel::PatternReading& reading, std::int64_t timeMs)
{
    const std::string count = "pattern has " + std::to_string(reading.characters)
        + (reading.characters == 1 ? " character" : " characters") + ", not 32: ";
    // A pattern of exactly 32 characters gets no count warning.
    if (reading.characters < kPatternPositions)
        warnings.add(placeOf(item), timeMs,
                     count + "the relays of the missing positions are switched off");
    else if (reading.characters > kPatternPositions)
        warnings.add(placeOf(item), timeMs, count + "the characters after position 32 are ignored");
    if (reading.firstOther)
        warnings.add(placeOf(item), timeMs,
                     "pattern holds a character other than 0 and 1 at position "
                         + std::to_string(*reading.firstOther)
                         + ": such a position switches its relay off");
}

// An interval item written like a pattern: only 0 and 1, and longer than any
// interval in milliseconds is written (a signed 32-bit count has at most 10
// digits), so it is a pattern that the pattern before it swallows.
bool looksLikePattern(std::string_view text)
{
    constexpr std::size_t kLongestInterval = 10;
    // Trailing spaces and tabs are ignored. Ten characters of 0 and 1 still read as an interval,
    // eleven read as a pattern, and an empty text never does.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text.size() > kLongestInterval && text.find_first_not_of("01") == std::string_view::npos;
}

// "the 22.9 ms that a step's four frames take on the line at 9600 8N2"
std::string stepLineWords(const LineMode& line)
{
    char ms[32];
    // Nanoseconds shown as milliseconds with one decimal.
    std::snprintf(ms, sizeof ms, "%.1f", static_cast<double>(stepLineTimeNs(line)) / 1e6);
    char frame[kLineModeTextMax];
    lineFrameFormat(&line, frame, sizeof frame);
    return std::string("the ") + ms + " ms that a step's four frames take on the line at "
        + std::to_string(line.baud) + " " + frame;
}

void warnAboutInterval(WarningList& warnings, const StepOutcome& outcome, std::int64_t timeMs,
                       const LineMode& line)
{
    // warnAbout only calls this when the step has an interval item.
    const ScriptItemText& item = *outcome.intervalItem;
    const Place place = placeOf(item);
    const auto kind = relaypanel::classify(item.text);
    if (kind == ItemKind::Stop || kind == ItemKind::Endl) {
        warnings.add(place, timeMs,
                     std::string("\"") + (kind == ItemKind::Stop ? "Stop" : "Endl")
                         + "\" stands where the pattern's interval belongs: it is read as interval "
                           "0 and the run stalls instead of "
                         + (kind == ItemKind::Stop ? "ending" : "starting over"));
        return;
    }
    // When intervalMs is above 0 the run does not stall there, so the stall checks below are
    // skipped; with 0 they still run.
    if (looksLikePattern(item.text)) {
        warnings.add(place, timeMs,
                     "a pattern stands where the interval of the pattern before it belongs: it is "
                     "read as an interval, comes to "
                         + intervalWords(outcome.intervalValue) + " and is never sent");
        if (outcome.intervalMs > 0)
            return; // its stall, if it stalls, is said below
    }
    const std::string stalls = ": the run stalls here until \"Direkte Steuerung\"";
    const std::string clause = intervalClause(outcome, false);
    // The value is widened to 64 bits before the product, since for example 3000 ms times 1000000
    // is beyond 32 bits. At the panel's line, 20 ms is 20000000 ns, which is below a step's time
    // and gives the queueing warning.
    if (!outcome.intervalValue || *outcome.intervalValue == 0)
        warnings.add(place, timeMs, clause + stalls);
    else if (*outcome.intervalValue < 0)
        warnings.add(place, timeMs, clause + ", which is negative" + stalls);
    else if (static_cast<std::int64_t>(*outcome.intervalValue) * 1000000 < stepLineTimeNs(line))
        warnings.add(place, timeMs,
                     "interval of " + intervalWords(outcome.intervalValue) + " is shorter than "
                         + stepLineWords(line) + ": steps queue up behind each other");
}

void warnAboutPassedOver(WarningList& warnings, const StepOutcome& outcome, std::int64_t timeMs)
{
    const ScriptItemText& item = *outcome.item;
    // A looping step whose item is "Endl" gets its own warning and no passed-over one.
    if (outcome.loops() && relaypanel::classify(item.text) == ItemKind::Endl) {
        warnings.add(placeOf(item), timeMs,
                     "the script begins with \"Endl\": every loop reads it once more and passes "
                     "it over, which costs one extra interval per loop");
        return;
    }
    const std::string delay = "passed over, it delays the next pattern by one interval ("
        + std::to_string(outcome.intervalMs) + " ms)";
    // Text starting with "stop" or "endl" in any case gets the case warning naming the matching
    // keyword; any other text gets the general one.
    if (startsCaseless(item.text, "stop") || startsCaseless(item.text, "endl"))
        warnings.add(placeOf(item), timeMs,
                     quotedText(item.text) + " is not the keyword "
                         + (startsCaseless(item.text, "stop") ? "Stop" : "Endl")
                         + " (upper and lower case differ): " + delay);
    else
        warnings.add(placeOf(item), timeMs,
                     quotedText(item.text) + " is no pattern and no keyword: " + delay);
}

// Every warning a step's outcome gives; lastPlace is where the run read last.
void warnAbout(WarningList& warnings, const StepOutcome& outcome, std::int64_t timeMs,
               const Place& lastPlace, const LineMode& line)
{
    // An item with no pattern, read while the run goes on, is one that was passed over.
    if (outcome.pattern)
        warnAboutPattern(warnings, *outcome.item, *outcome.pattern, timeMs);
    else if (outcome.item && outcome.run == StepOutcome::Run::Goes)
        warnAboutPassedOver(warnings, outcome, timeMs);
    if (outcome.intervalItem)
        warnAboutInterval(warnings, outcome, timeMs, line);
    // The end of the file is reported where the run read last, since no item stands there.
    if (outcome.run == StepOutcome::Run::EndOfFile)
        warnings.add(lastPlace, timeMs,
                     "the script ends without \"Stop\" or \"Endl\": the run ends here and the "
                     "relays keep the last pattern");
}

// The pattern step's four frames against the bench file's interlocks: the
// pattern, and the state after each of the first three frames when the state
// before the step is known.
void warnAboutInterlocks(WarningList& warnings, const benchfile::BenchFile& bench,
                         const StepOutcome& outcome, std::int64_t timeMs,
                         const std::optional<std::array<int, 4>>& before, const LineMode& line)
{
    // The pattern is checked first as the state after all four frames, with every card framed.
    const auto& bytes = outcome.pattern->relayBytes;
    const Place place = placeOf(*outcome.item);
    benchfile::CardStates state;
    for (int c = 0; c < benchfile::kCards; ++c)
        state[c] = bytes[c];
    // Interlocks the pattern breaks are warned once above and are not repeated for the states in
    // between.
    std::set<std::size_t> brokenByPattern;
    for (const auto& b : bench.check(state, {true, true, true, true})) {
        warnings.add(place, timeMs, "pattern breaks the bench file's " + bench.describe(b),
                     bench.interlocks().at(b.interlock).name);
        brokenByPattern.insert(b.interlock);
    }
    // For the first pattern of a run the previous state is unknown, so only the pattern is
    // checked.
    if (!before)
        return;
    // The rules the pattern itself keeps, on the way there: one frame's line
    // time between two frames.
    char frameMs[32];
    std::snprintf(frameMs, sizeof frameMs, "%.1f",
                  static_cast<double>(lineTimeNs(&line, relaylink::kFrameLength)) / 1e6);
    // Starts from the previous pattern and puts in the new bytes card by card. From {0,0,0,0} to
    // {1,2,3,4} it checks {1,0,0,0}, {1,2,0,0} and {1,2,3,0}; the state after the fourth frame is
    // the pattern, already checked.
    for (int c = 0; c < benchfile::kCards; ++c)
        state[c] = (*before)[c];
    for (int c = 0; c + 1 < benchfile::kCards; ++c) {
        state[c] = bytes[c];
        benchfile::CardSet framed{};
        framed[c] = true;
        for (const auto& b : bench.check(state, framed))
            if (!brokenByPattern.count(b.interlock))
                warnings.add(place, timeMs,
                             "between the frames of card " + std::to_string(c + 1) + " and card "
                                 + std::to_string(c + 2) + " (the panel sends them in card order, "
                                 + frameMs + " ms apart) the relays break the bench file's "
                                 + bench.describe(b),
                             bench.interlocks().at(b.interlock).name);
    }
}

void keepShort(std::optional<ScriptItemText>& item)
{
    // Limits how much text each kept step holds; resize and shrink_to_fit also give back the spare
    // capacity.
    if (item && item->text.size() > kKeptTextBytes) {
        item->text.resize(kKeptTextBytes);
        item->text.shrink_to_fit();
    }
}

} // namespace

Place placeOf(const ScriptItemText& item)
{
    return {item.line, item.column};
}

LineMode panelLine()
{
    return lineModeStandard(1, 2);
}

std::int64_t stepLineTimeNs(const LineMode& line)
{
    // 20 bytes: four frames of five.
    constexpr int kStepBytes = 4 * 5; // four relay card frames
    return lineTimeNs(&line, kStepBytes);
}

std::optional<CheckResult> checkScript(const std::string& path, std::string* reason,
                                       const LineMode& line, const benchfile::BenchFile* bench)
{
    using Clock = SwitchingScript::Clock;
    NoLine noLine;
    SwitchingScript script(noLine, path);

    const Clock::time_point click{};
    if (auto failure = script.start(click)) {
        if (reason)
            *reason = failure->reason;
        return std::nullopt;
    }

    CheckResult result;
    WarningList warnings(result.warnings);
    // Starts at 1:1, so a script that ends before any item is read still has a place to report.
    Place lastPlace{1, 1};
    int loopsSeen = 0;
    // The previous pattern sent, kept across loops, so the interlock checks between frames start
    // from the relays' real state.
    std::optional<std::array<int, 4>> lastPattern;

    while (const auto due = script.nextDue()) {
        // Checked before stepping, so at most kMaxSteps steps are kept.
        if (result.steps.size() >= kMaxSteps) {
            result.stepLimitReached = true;
            break;
        }
        Step step;
        step.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(*due - click).count();
        step.outcome = script.step(*due);
        StepOutcome& outcome = step.outcome;
        // Checked in order endl, item, intervalItem, so the last of them that is set gives
        // lastPlace.
        for (const auto* item : {&outcome.endl, &outcome.item, &outcome.intervalItem})
            if (*item)
                lastPlace = placeOf(**item);
        // Warnings are made before keepShort trims the texts, so they see each item in full.
        warnAbout(warnings, outcome, step.timeMs, lastPlace, line);
        if (outcome.pattern) {
            if (bench)
                warnAboutInterlocks(warnings, *bench, outcome, step.timeMs, lastPattern, line);
            lastPattern = outcome.pattern->relayBytes;
        }
        keepShort(outcome.endl);
        keepShort(outcome.item);
        keepShort(outcome.intervalItem);

        // loops and the time are copied before step is moved into the result.
        const bool loops = outcome.loops();
        const std::int64_t time = step.timeMs;
        result.steps.push_back(std::move(step));
        if (loops) {
            ++loopsSeen;
            // The first loop gives where the loop starts, the second its period: loops at 1000 and
            // 6000 ms give a period of 5000, and checking stops after one full loop.
            if (loopsSeen == 1) {
                result.loopStartMs = time;
            } else {
                result.loopPeriodMs = time - *result.loopStartMs;
                break;
            }
        }
    }
    script.close();
    return result;
}

} // namespace scriptcheck
