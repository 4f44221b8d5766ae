/*
 * Turns a StepOutcome into the words the step lists show; every function here is pure and keeps no
 * state. kindWord and runWord give fixed words for each enum value, and stepWord picks between
 * them. placeWords, itemWords and intervalWords build the small pieces. intervalClause and
 * stepSentence join those pieces into a pattern's interval clause and a whole step's sentence.
 */
#include "relaypanel/core/step_words.h"

#include "relaypanel/core/shown_text.h"

namespace relaypanel {

const char* kindWord(ItemKind kind)
{
    // Other breaks out to the word after the switch, so any value without a case also reads
    // "other".
    switch (kind) {
    case ItemKind::Stop:
        return "stop";
    case ItemKind::Endl:
        return "endl";
    case ItemKind::Pattern:
        return "pattern";
    case ItemKind::Other:
        break;
    }
    return "other";
}

const char* runWord(StepOutcome::Run run)
{
    // NotDue shares the fallback word after the switch with any value that has no case.
    switch (run) {
    case StepOutcome::Run::NotDue:
        break;
    case StepOutcome::Run::Goes:
        return "goes";
    case StepOutcome::Run::Stopped:
        return "stopped";
    case StepOutcome::Run::Stalled:
        return "stalled";
    case StepOutcome::Run::EndOfFile:
        return "end of file";
    case StepOutcome::Run::OpenFailed:
        return "open failed";
    case StepOutcome::Run::LoopsDone:
        return "loops done";
    }
    return "not due";
}

const char* stepWord(const StepOutcome& outcome)
{
    // A step that goes on without a pattern read an item it passed over.
    if (outcome.run == StepOutcome::Run::Goes)
        return outcome.sent() ? "pattern" : "passed over";
    return runWord(outcome.run);
}

std::string placeWords(const ScriptItemText& item)
{
    return std::to_string(item.line) + ":" + std::to_string(item.column);
}

std::string itemWords(std::string_view text)
{
    return text.empty() ? "(empty)" : shownText(text, kShownItemCharacters);
}

std::string intervalWords(std::optional<std::int32_t> valueMs)
{
    // An empty optional means the interval item did not fit in 32 signed bits.
    return valueMs ? std::to_string(*valueMs) + " ms"
                   : std::string("a value beyond the 32-bit range of milliseconds");
}

std::string intervalClause(const StepOutcome& outcome, bool withPlace)
{
    // Empty when a pattern step hit the end of the file before an interval item came.
    if (!outcome.intervalItem)
        return {};
    return "interval " + quotedText(outcome.intervalItem->text)
        + (withPlace ? " at " + placeWords(*outcome.intervalItem) : std::string()) + " comes to "
        + intervalWords(outcome.intervalValue);
}

std::string stepSentence(const StepOutcome& outcome)
{
    std::string out;
    // Only a step that read an "Endl" halts with LoopsDone, so endl is set here.
    if (outcome.run == StepOutcome::Run::LoopsDone)
        return "Endl at " + placeWords(*outcome.endl)
            + ": the passes asked for are done, the run halts, the relays keep the last pattern";
    if (outcome.endl)
        out = "Endl at " + placeWords(*outcome.endl) + " starts the file again; ";
    if (outcome.pattern) {
        const auto& bytes = outcome.pattern->relayBytes;
        // For example, bytes {240, 0, 0, 0} read "cards R1..R4 get 240 0 0 0".
        out += "cards R1..R4 get " + std::to_string(bytes[0]) + " " + std::to_string(bytes[1]) + " "
            + std::to_string(bytes[2]) + " " + std::to_string(bytes[3]);
        // A pattern step only goes on after it has read its interval item, so intervalItem is set
        // here.
        if (outcome.run == StepOutcome::Run::Goes)
            return out + ", holding " + std::to_string(outcome.intervalMs) + " ms (interval at "
                + placeWords(*outcome.intervalItem) + ")";
        if (outcome.run == StepOutcome::Run::Stalled)
            return out + "; " + intervalClause(outcome) + ": the run stalls";
        // The only run left after a pattern is EndOfFile, because its interval item never came.
        return out + "; the file ends: the run halts";
    }
    switch (outcome.run) {
    case StepOutcome::Run::Goes:
        return out + "passed over: no pattern; the next item in "
            + std::to_string(outcome.intervalMs) + " ms";
    case StepOutcome::Run::Stopped:
        return out + "Stop: the run halts, the relays keep the last pattern";
    case StepOutcome::Run::OpenFailed:
        return out + "the file cannot be opened again: the run halts";
    case StepOutcome::Run::NotDue:
        return out + "no step: the run is not due";
    case StepOutcome::Run::EndOfFile:
    case StepOutcome::Run::Stalled: // only a pattern stalls
    case StepOutcome::Run::LoopsDone: // said above
        break;
    }
    // This is reached for EndOfFile after an item that was not a pattern.
    return out + "the file ends: the run halts, the relays keep the last pattern";
}

} // namespace relaypanel
