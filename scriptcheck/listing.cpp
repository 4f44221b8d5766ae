#include "scriptcheck/listing.h"

#include "scriptcheck/shown_text.h"

#include <cstdio>
#include <sstream>

namespace scriptcheck {

namespace {

using relaypanel::StepOutcome;

// How many characters of an item the listing shows.
constexpr std::size_t kShownCharacters = 34;
// The place column is this wide; a longer place is still followed by two blanks.
constexpr std::size_t kPlaceWidth = 12;

std::string shown(const std::string& text)
{
    return text.empty() ? "(empty)" : shownText(text, kShownCharacters);
}

std::string place(const relaypanel::ScriptItemText& item)
{
    return std::to_string(item.line) + ":" + std::to_string(item.column);
}

std::string whatItDoes(const StepOutcome& outcome)
{
    std::string out;
    if (outcome.endl)
        out = "Endl at " + place(*outcome.endl) + " starts the file again; ";
    if (outcome.pattern) {
        const auto& bytes = outcome.pattern->relayBytes;
        out += "cards R1..R4 get " + std::to_string(bytes[0]) + " " + std::to_string(bytes[1]) + " "
            + std::to_string(bytes[2]) + " " + std::to_string(bytes[3]);
        if (outcome.run == StepOutcome::Run::Goes)
            return out + ", holding " + std::to_string(outcome.intervalMs) + " ms (interval at "
                + place(*outcome.intervalItem) + ")";
        if (outcome.run == StepOutcome::Run::Stalled)
            return out + "; interval " + quotedText(outcome.intervalItem->text) + " at "
                + place(*outcome.intervalItem) + " comes to " + intervalWords(outcome.intervalValue)
                + ": the run stalls";
        return out + "; the file ends: the run halts";
    }
    switch (outcome.run) {
    case StepOutcome::Run::Goes:
        return out + "passed over: no pattern";
    case StepOutcome::Run::Stopped:
        return out + "Stop: the run halts, the relays keep the last pattern";
    case StepOutcome::Run::OpenFailed:
        return out + "the file cannot be opened again: the run halts";
    case StepOutcome::Run::EndOfFile:
    case StepOutcome::Run::Stalled: // only a pattern stalls
    case StepOutcome::Run::NotDue:
        break;
    }
    return out + "the file ends: the run halts, the relays keep the last pattern";
}

} // namespace

std::string listing(const CheckResult& result, const std::string& fileName)
{
    std::ostringstream out;
    out << shownText(fileName)
        << ": the run, timed from the click on \"Pendrel.txt ausf\xC3\xBChren\"\n";
    char time[32];
    for (const Step& step : result.steps) {
        const StepOutcome& outcome = step.outcome;
        std::snprintf(time, sizeof time, "%8lld ms  ", static_cast<long long>(step.timeMs));
        const std::string where = outcome.item ? place(*outcome.item) : std::string("-");
        out << time << where
            << std::string(where.size() < kPlaceWidth ? kPlaceWidth - where.size() + 2 : 2, ' ')
            << (outcome.item ? shown(outcome.item->text) : std::string("(end of file)")) << "\n"
            << "             " << whatItDoes(outcome) << "\n";
    }
    if (result.loopPeriodMs)
        out << "loop period: " << *result.loopPeriodMs << " ms (the run starts over at "
            << *result.loopStartMs << " ms and every " << *result.loopPeriodMs << " ms after)\n";
    if (result.stepLimitReached)
        out << "(listing stops after " << result.steps.size() << " steps)\n";
    return out.str();
}

std::string warningLines(const CheckResult& result, const std::string& fileName)
{
    std::ostringstream out;
    const std::string name = shownText(fileName);
    for (const Warning& w : result.warnings)
        out << name << ':' << w.place.line << ':' << w.place.column << ": warning: " << w.message
            << " [at " << w.timeMs << " ms]\n";
    return out.str();
}

} // namespace scriptcheck
