#include "scriptcheck/listing.h"

#include <cstdio>
#include <sstream>

namespace scriptcheck {

namespace {

std::string shown(const std::string& text)
{
    constexpr std::size_t kWidth = 34;
    std::string out;
    for (const char c : text.substr(0, kWidth))
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (text.size() > kWidth)
        out += "...";
    return out.empty() ? "(empty)" : out;
}

std::string place(const Place& p)
{
    return std::to_string(p.line) + ":" + std::to_string(p.column);
}

std::string whatItDoes(const Step& step)
{
    std::string out;
    if (step.loops && step.endl)
        out = "Endl at " + place(step.endl->place) + " starts the file again; ";
    switch (step.does) {
    case Step::Does::Pattern:
    case Step::Does::Stall:
    case Step::Does::EndOfFile:
        if (step.sent) {
            out += "cards R1..R4 get " + std::to_string(step.bytes[0]) + " "
                + std::to_string(step.bytes[1]) + " " + std::to_string(step.bytes[2]) + " "
                + std::to_string(step.bytes[3]);
            if (step.does == Step::Does::Pattern)
                return out + ", holding " + std::to_string(step.intervalMs) + " ms (interval at "
                    + place(step.interval->place) + ")";
            if (step.does == Step::Does::Stall)
                return out + "; interval " + shown(step.interval->text) + " at "
                    + place(step.interval->place) + " is 0: the run stalls";
            return out + "; the file ends: the run halts";
        }
        return out + "the file ends: the run halts, the relays keep the last pattern";
    case Step::Does::PassedOver:
        return out + "passed over: no pattern";
    case Step::Does::Stop:
        return out + "Stop: the run halts, the relays keep the last pattern";
    case Step::Does::OpenFailed:
        return out + "the file cannot be opened again: the run halts";
    }
    return out;
}

} // namespace

std::string listing(const CheckResult& result, const std::string& fileName)
{
    std::ostringstream out;
    out << fileName << ": the run, timed from the click on \"Pendrel.txt ausf\xC3\xBChren\"\n";
    char line[64];
    for (const Step& step : result.steps) {
        std::snprintf(line, sizeof line, "%8lld ms  ", static_cast<long long>(step.timeMs));
        out << line;
        const std::string where = step.item ? place(step.item->place) : std::string("-");
        std::snprintf(line, sizeof line, "%-8s", where.c_str());
        out << line << (step.item ? shown(step.item->text) : std::string("(end of file)")) << "\n"
            << "             " << whatItDoes(step) << "\n";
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
    for (const Warning& w : result.warnings)
        out << fileName << ':' << w.place.line << ':' << w.place.column
            << ": warning: " << w.message << " [at " << w.timeMs << " ms]\n";
    return out.str();
}

} // namespace scriptcheck
