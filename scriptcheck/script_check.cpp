#include "scriptcheck/script_check.h"

#include "relaypanel/core/script_item.h"
#include "relaylink/serial_line.h"
#include "relaypanel/core/switching_script.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>
#include <utility>

namespace scriptcheck {

namespace {

using relaypanel::classify;
using relaypanel::ItemKind;
using relaypanel::ScriptItemText;
using relaypanel::SwitchingScript;

// The panel's frames land here instead of on a serial port: the check only
// needs to know which bytes a step sent.
class CollectingLine final : public relaylink::SerialLine {
public:
    int OPENCOM(const char*) override { return 1; }
    void CLOSECOM() override { }
    void SENDBYTE(int value) override { m_sent.push_back(value); }
    int READBYTE() override { return -1; }

    std::vector<int> take() { return std::exchange(m_sent, {}); }

private:
    std::vector<int> m_sent;
};

constexpr std::size_t kPatternLength = 32;

ReadItem toReadItem(const ScriptItemText& item)
{
    return {item.text, {item.line, item.column}};
}

std::string quoted(std::string_view text)
{
    constexpr std::size_t kShown = 40;
    std::string out = "\"";
    for (const char c : text.substr(0, kShown))
        out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    if (text.size() > kShown)
        out += "...";
    return out + "\"";
}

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
    explicit WarningList(std::vector<Warning>& out)
        : m_out(out)
    { }

    void add(const Place& place, std::int64_t timeMs, std::string message)
    {
        if (!m_seen.emplace(place.line, place.column, message).second)
            return;
        m_out.push_back({place, timeMs, std::move(message)});
    }

private:
    std::vector<Warning>& m_out;
    std::set<std::tuple<std::size_t, std::size_t, std::string>> m_seen;
};

void warnAboutPattern(WarningList& warnings, const ReadItem& item, std::int64_t timeMs)
{
    // Count characters as the panel does: a UTF-8 sequence is one character.
    std::size_t characters = 0;
    std::size_t position = 0;
    std::optional<std::size_t> firstOdd;
    for (std::size_t i = 0; i < item.text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(item.text[i]);
        if ((byte & 0xC0) == 0x80)
            continue; // continuation byte of the character before
        ++characters;
        ++position;
        if (position <= kPatternLength && byte != '0' && byte != '1' && !firstOdd)
            firstOdd = position;
    }
    if (characters < kPatternLength)
        warnings.add(
            item.place, timeMs,
            "pattern has " + std::to_string(characters)
                + " characters, not 32: the relays of the missing positions are switched off");
    else if (characters > kPatternLength)
        warnings.add(item.place, timeMs,
                     "pattern has " + std::to_string(characters)
                         + " characters, not 32: the characters after position 32 are ignored");
    if (firstOdd)
        warnings.add(item.place, timeMs,
                     "pattern holds a character other than 0 and 1 at position "
                         + std::to_string(*firstOdd) + ": such a position switches its relay off");
}

// An interval item written like a pattern: only 0 and 1, and longer than any
// interval in milliseconds is written (a signed 32-bit count has at most 10
// digits), so it is a pattern that the pattern before it swallows.
bool looksLikePattern(std::string_view text)
{
    constexpr std::size_t kLongestInterval = 10;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text.size() > kLongestInterval && text.find_first_not_of("01") == std::string_view::npos;
}

void warnAboutInterval(WarningList& warnings, const ReadItem& item, std::int64_t timeMs)
{
    const auto kind = classify(item.text);
    if (kind == ItemKind::Stop || kind == ItemKind::Endl) {
        warnings.add(
            item.place, timeMs,
            std::string("\"") + (kind == ItemKind::Stop ? "Stop" : "Endl")
                + "\" stands where the pattern's interval belongs: it is read as interval 0 "
                  "and the run stalls instead of "
                + (kind == ItemKind::Stop ? "ending" : "starting over"));
        return;
    }
    if (looksLikePattern(item.text)) {
        const auto ms = relaypanel::intervalMs(item.text);
        warnings.add(item.place, timeMs,
                     "a pattern stands where the interval of the pattern before it belongs: it is "
                     "read as an interval of "
                         + (ms ? std::to_string(*ms) : std::string("?")) + " ms and never sent");
        if (ms && *ms > 0)
            return; // its stall, if it gives 0, is said below
    }
    const auto ms = relaypanel::intervalMs(item.text);
    if (!ms)
        warnings.add(item.place, timeMs,
                     "interval " + quoted(item.text)
                         + " lies beyond the 32-bit range of milliseconds: the run stalls here");
    else if (*ms < 0)
        warnings.add(item.place, timeMs,
                     "interval " + quoted(item.text) + " is negative: the run stalls here");
    else if (*ms == 0)
        warnings.add(item.place, timeMs,
                     "interval " + quoted(item.text)
                         + " comes to 0 ms: the run stalls here until \"Direkte Steuerung\"");
    else if (static_cast<std::int64_t>(*ms) * 1000 < kStepLineTimeUs)
        warnings.add(item.place, timeMs,
                     "interval of " + std::to_string(*ms)
                         + " ms is shorter than the 22.9 ms that a step's four frames take on the "
                           "line at 9600 baud: steps queue up behind each other");
}

void warnAboutPassedOver(WarningList& warnings, const ReadItem& item, std::int64_t timeMs,
                         int intervalMs)
{
    const std::string delay = "passed over, it delays the next pattern by one interval ("
        + std::to_string(intervalMs) + " ms)";
    if (startsCaseless(item.text, "stop") || startsCaseless(item.text, "endl"))
        warnings.add(item.place, timeMs,
                     quoted(item.text) + " is not the keyword "
                         + (startsCaseless(item.text, "stop") ? "Stop" : "Endl")
                         + " (upper and lower case differ): " + delay);
    else
        warnings.add(item.place, timeMs,
                     quoted(item.text) + " is no pattern and no keyword: " + delay);
}

} // namespace

const char* describe(Step::Does does)
{
    switch (does) {
    case Step::Does::Pattern:
        return "pattern";
    case Step::Does::PassedOver:
        return "passed over";
    case Step::Does::Stop:
        return "stop";
    case Step::Does::Stall:
        return "stall";
    case Step::Does::EndOfFile:
        return "end of file";
    case Step::Does::OpenFailed:
        return "cannot reopen";
    }
    return "";
}

std::optional<CheckResult> checkScript(const std::string& path, std::string* reason)
{
    using Clock = SwitchingScript::Clock;
    CollectingLine line;
    SwitchingScript script(line, path);

    // What the step under way has read, in order, with the role of each read.
    std::vector<std::pair<ReadItem, SwitchingScript::ItemRole>> reads;
    script.setItemObserver([&reads](const ScriptItemText& item, SwitchingScript::ItemRole role) {
        reads.emplace_back(toReadItem(item), role);
    });

    const Clock::time_point click{};
    if (auto failure = script.start(click)) {
        if (reason)
            *reason = failure->reason;
        return std::nullopt;
    }

    CheckResult result;
    WarningList warnings(result.warnings);
    std::optional<Place> lastPlace;
    int loopsSeen = 0;
    int intervalMs = SwitchingScript::kFirstStepMs;

    while (const auto due = script.nextDue()) {
        if (result.steps.size() >= kMaxSteps) {
            result.stepLimitReached = true;
            break;
        }
        reads.clear();
        const auto failure = script.step(*due);
        const auto sent = line.take();

        Step step;
        step.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(*due - click).count();
        for (const auto& [item, role] : reads) {
            lastPlace = item.place;
            switch (role) {
            case SwitchingScript::ItemRole::Step:
                // A step that reads "Endl" begins the file again.
                if (classify(item.text) == ItemKind::Endl) {
                    step.loops = true;
                    step.endl = item;
                } else {
                    step.item = item;
                }
                break;
            case SwitchingScript::ItemRole::AfterEndl:
                if (classify(item.text) == ItemKind::Endl)
                    warnings.add(item.place, step.timeMs,
                                 "the script begins with \"Endl\": every loop reads it once more "
                                 "and passes it over, which costs one extra interval per loop");
                step.item = item;
                break;
            case SwitchingScript::ItemRole::Interval:
                step.interval = item;
                break;
            }
        }
        if (failure) {
            step.does = Step::Does::OpenFailed;
        } else if (!step.item) {
            step.does = Step::Does::EndOfFile;
        } else if (!step.loops && classify(step.item->text) == ItemKind::Stop) {
            step.does = Step::Does::Stop;
        } else if (sent.size() == 20) {
            step.sent = true;
            for (std::size_t card = 0; card < 4; ++card)
                step.bytes[card] = sent[card * 5 + 3];
            warnAboutPattern(warnings, *step.item, step.timeMs);
            if (!step.interval) {
                step.does = Step::Does::EndOfFile;
            } else {
                warnAboutInterval(warnings, *step.interval, step.timeMs);
                step.does = script.stalled() ? Step::Does::Stall : Step::Does::Pattern;
                intervalMs = script.interval();
                step.intervalMs = intervalMs;
            }
        } else {
            step.does = Step::Does::PassedOver;
            warnAboutPassedOver(warnings, *step.item, step.timeMs, intervalMs);
        }
        if (step.does == Step::Does::EndOfFile)
            warnings.add(lastPlace.value_or(Place{1, 1}), step.timeMs,
                         "the script ends without \"Stop\" or \"Endl\": the run ends here and the "
                         "relays keep the last pattern");

        const bool loops = step.loops;
        const std::int64_t time = step.timeMs;
        result.steps.push_back(std::move(step));
        if (loops) {
            ++loopsSeen;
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
