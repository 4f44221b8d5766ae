/*
 * Builds the two text forms of a checked script from a CheckResult. listing gives each step on one
 * line with its time, place and item, and the step's sentence indented on the next line, then the
 * loop period and step-limit notes. warningLines gives one compiler-style line per warning. Both
 * escape the file name with shownText before printing it.
 */
#include "scriptcheck/listing.h"

#include "relaypanel/core/shown_text.h"
#include "relaypanel/core/step_words.h"

#include <cstdio>
#include <sstream>

namespace scriptcheck {

namespace {

using relaypanel::shownText;
using relaypanel::StepOutcome;

// The place column is this wide; a longer place is still followed by two blanks.
constexpr std::size_t kPlaceWidth = 12;

} // namespace

std::string listing(const CheckResult& result, const std::string& fileName)
{
    std::ostringstream out;
    out << shownText(fileName)
        << ": the run, timed from the click on \"Pendrel.txt ausf\xC3\xBChren\"\n";
    char time[32];
    for (const Step& step : result.steps) {
        const StepOutcome& outcome = step.outcome;
        // The time is right-aligned in 8 columns and followed by " ms  ", 13 characters in all,
        // which is why each sentence line is indented by 13 blanks.
        std::snprintf(time, sizeof time, "%8lld ms  ", static_cast<long long>(step.timeMs));
        // A step without an item shows "-" as its place and "(end of file)" as its text.
        const std::string where
            = outcome.item ? relaypanel::placeWords(*outcome.item) : std::string("-");
        // A place is padded to 12 columns plus two blanks: a 3-character place gets 11 blanks,
        // while a 14-character place still gets 2.
        out << time << where
            << std::string(where.size() < kPlaceWidth ? kPlaceWidth - where.size() + 2 : 2, ' ')
            << (outcome.item ? relaypanel::itemWords(outcome.item->text)
                             : std::string("(end of file)"))
            << "\n"
            << "             " << relaypanel::stepSentence(outcome) << "\n";
    }
    if (result.loopPeriodMs)
        out << "loop period: " << *result.loopPeriodMs << " ms (the run starts over at "
            << *result.loopStartMs << " ms and every " << *result.loopPeriodMs << " ms after)\n";
    // The step count shown is the number of steps listed before the limit stopped the listing.
    if (result.stepLimitReached)
        out << "(listing stops after " << result.steps.size() << " steps)\n";
    return out.str();
}

std::string warningLines(const CheckResult& result, const std::string& fileName)
{
    std::ostringstream out;
    const std::string name = shownText(fileName);
    // One line per warning, so a result without warnings gives an empty string.
    for (const Warning& w : result.warnings)
        out << name << ':' << w.place.line << ':' << w.place.column << ": warning: " << w.message
            << " [at " << w.timeMs << " ms]\n";
    return out.str();
}

} // namespace scriptcheck
