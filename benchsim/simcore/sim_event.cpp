/*
 * Formats a SimEvent as an output line or a CSV row. Both forms share millis() for the time and
 * joined() for the arguments. The CSV form also quotes any field holding a comma, quote or
 * newline.
 */
#include "benchsim/simcore/sim_event.h"

#include <cinttypes>
#include <cstdio>

namespace benchsim {

namespace {

std::string millis(TimeNs t)
{
    // Whole microseconds, printed as ms with three decimals; no floating point,
    // so the text is exact and never shows "-0.000".
    const std::int64_t us = t < 0 ? 0 : t / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%" PRId64 ".%03" PRId64, us / 1000, us % 1000);
    return text;
}

std::string joined(const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& a : args) {
        if (!out.empty())
            out += ' ';
        out += a;
    }
    return out;
}

std::string csvField(const std::string& text)
{
    // Each quote is doubled inside the quoted field: say "hi" becomes "say ""hi""".
    if (text.find_first_of(",\"\n") == std::string::npos)
        return text;
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    return out + '"';
}

} // namespace

std::string formatEventLine(const SimEvent& event)
{
    std::string out = millis(event.time) + " L" + std::to_string(event.line) + ' ' + event.kind;
    const std::string rest = joined(event.args);
    if (!rest.empty())
        out += ' ' + rest;
    return out;
}

std::string formatEventCsv(const SimEvent& event)
{
    return millis(event.time) + ',' + std::to_string(event.line) + ',' + csvField(event.kind) + ','
        + csvField(joined(event.args));
}

} // namespace benchsim
