/*
 * Turns a CheckResult into the text of one SVG picture. It first settles which steps belong to one
 * run, caps them at kMaxDrawnSteps, and fixes the end time and end note. It then writes the lanes,
 * the step marks, the time axis and the warnings, in that order, into a single stream begun by
 * openSvg. Every x position comes from one linear scale from 0..end onto the plot width, so end
 * must be fixed before anything is drawn. Each relay's on spans are rebuilt from the relay bytes
 * of the drawn steps that sent a pattern, taken in step order.
 */
#include "scriptcheck/timing_svg.h"

#include "relaypanel/core/shown_text.h"
#include "relaypanel/core/step_words.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace scriptcheck {

namespace {

constexpr int kLeft = 70; // room for the lane labels
constexpr int kTop = 56; // title and warning marks
constexpr int kPlotWidth = 900;
constexpr int kLaneHeight = 16;
constexpr int kLanes = 32;
// Four cards of eight relays give 32 lanes, so the plot is 32 × 16 = 512 pixels high.
constexpr int kPlotHeight = kLanes * kLaneHeight;
constexpr int kAxisHeight = 44;
constexpr int kWarningLineHeight = 16;
// Of an item, a step's tooltip shows this many characters.
constexpr std::size_t kTitleCharacters = 40;

// One stretch, in milliseconds from the click, during which a relay is on; a relay still on at the
// last drawn pattern gets the picture's end as its to.
struct Span {
    std::int64_t from;
    std::int64_t to;
};

} // namespace

// The fixed and one-decimal settings stay on the stream, so every double written after this (all x
// positions) prints with one decimal, while ints print as they are. The style text goes in
// unescaped, so the caller must pass CSS that is valid inside an XML element.
void openSvg(std::ostringstream& svg, int width, int height, std::string_view style)
{
    svg.setf(std::ios::fixed);
    svg.precision(1);
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height
        << "\" font-family=\"sans-serif\" font-size=\"11\">\n"
        << "<style>" << style << "</style>\n";
}

// Escaping comes after shownText has cut the text, so an entity such as &amp; is never split by
// the cut. Every caller here puts the result in element content, never in an attribute.
std::string svgText(std::string_view text, std::size_t maxCharacters)
{
    std::string out;
    for (const char c : relaypanel::shownText(text, maxCharacters)) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// For example, a span of 1000 gives raw 125 and power 100; 1×100 falls short and 2×100 is the
// first to reach 125, so ticks fall every 200 ms (0, 200 … 1000).
std::int64_t tickSpacing(std::int64_t span)
{
    // Raw is at least 1, so log10 is defined and the spacing is at least 1, which keeps the axis
    // loop moving forward.
    const double raw = std::max<double>(1.0, static_cast<double>(span) / 8.0);
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double f : {1.0, 2.0, 5.0, 10.0})
        if (f * power >= raw)
            return static_cast<std::int64_t>(f * power);
    return static_cast<std::int64_t>(10 * power);
}

std::string timingSvg(const CheckResult& result, const std::string& title)
{
    using Run = relaypanel::StepOutcome::Run;
    // The steps of the run the picture is about: up to a looping script's
    // first "Endl" step (which belongs to the next loop), else all of them.
    std::size_t runSteps = 0;
    // Steps at exactly the loop's start time are left out, because that first "Endl" step begins
    // the next loop.
    while (runSteps < result.steps.size()
           && (!result.loopStartMs || result.steps[runSteps].timeMs < *result.loopStartMs))
        ++runSteps;
    const std::size_t drawnSteps = std::min(runSteps, kMaxDrawnSteps);
    // A cut picture ends at the first step left out, not after the last drawn one.
    const bool cut = drawnSteps < runSteps;

    // Where the picture ends: where the first step not drawn falls, at the
    // loop's start for a looping script, else a little after the last step so
    // that what the relays hold stays visible.
    std::int64_t end = 0;
    std::string endNote;
    if (cut) {
        // This index exists because drawnSteps < runSteps ≤ steps.size() whenever cut is true.
        end = result.steps[drawnSteps].timeMs;
        endNote = "more steps follow";
    } else if (result.loopStartMs) {
        end = *result.loopStartMs;
        endNote = "Endl: starts over";
    } else {
        const std::int64_t lastStep = result.steps.empty() ? 0 : result.steps.back().timeMs;
        // This leaves room after the last step: a last step at 5000 ms gives an end of 5500, at
        // 300 ms it gives 400, and with no steps the end is 100.
        end = lastStep + std::max<std::int64_t>(100, lastStep / 10);
        if (!result.steps.empty()) {
            switch (result.steps.back().outcome.run) {
            case Run::Stopped:
                endNote = "Stop: relays hold";
                break;
            case Run::Stalled:
                endNote = "stalled";
                break;
            case Run::EndOfFile:
                endNote = "end of file: relays hold";
                break;
            case Run::OpenFailed:
                endNote = "cannot reopen: relays hold";
                break;
            case Run::LoopsDone:
                endNote = "loops done: relays hold";
                break;
            case Run::Goes:
            case Run::NotDue:
                // The run had stopped for no reason of its own, so the only note left is the
                // check's step limit, if it was hit.
                endNote = result.stepLimitReached ? "listing limit" : "";
                break;
            }
        }
    }
    // With end at least 1, x never divides by zero, even when the loop starts or the cut falls at
    // time 0.
    end = std::max<std::int64_t>(end, 1);
    // Times outside 0..end are clamped to the plot's edges. For example, with end 2000, t = 500
    // gives 70 + 500 × 900 / 2000 = 295.
    const auto x = [end](std::int64_t t) {
        return kLeft
            + static_cast<double>(std::clamp<std::int64_t>(t, 0, end)) * kPlotWidth
            / static_cast<double>(end);
    };

    std::vector<const Step*> drawn;
    for (std::size_t i = 0; i < drawnSteps; ++i)
        drawn.push_back(&result.steps[i]);

    // What was left out, said under the title.
    std::string leftOut;
    if (cut)
        leftOut = "first " + std::to_string(drawnSteps) + " of " + std::to_string(runSteps)
            + (result.stepLimitReached ? " checked" : "")
            + " steps drawn; pendrel-check's listing has them all";

    std::vector<const Warning*> shownWarnings;
    std::size_t warningsLeftOut = 0;
    for (const Warning& w : result.warnings) {
        // On a cut picture, a warning at exactly end belongs to the first step that is not drawn,
        // so it is skipped along with those after end.
        if (w.timeMs > end || (cut && w.timeMs == end))
            continue;
        if (shownWarnings.size() < kMaxDrawnWarnings)
            shownWarnings.push_back(&w);
        else
            ++warningsLeftOut;
    }
    // One extra text line is reserved for the "and K more" note.
    const int warningLines = static_cast<int>(shownWarnings.size()) + (warningsLeftOut > 0 ? 1 : 0);

    const int width = kLeft + kPlotWidth + 150;
    // With no warnings the height is 56 + 512 + 44 + 10 = 622.
    const int height = kTop + kPlotHeight + kAxisHeight + warningLines * kWarningLineHeight + 10;

    std::ostringstream svg;
    openSvg(svg, width, height,
            ".on{fill:#2e7d32}.unknown{fill:url(#hatch)}.lane{fill:#f4f4f4}"
            ".step{stroke:#1565c0;stroke-width:1;stroke-dasharray:3,2}.warn{fill:#c62828}"
            ".cardsep{stroke:#555;stroke-width:1}");
    svg << "<defs><pattern id=\"hatch\" width=\"6\" height=\"6\" patternUnits=\"userSpaceOnUse\">"
           "<path d=\"M0,6 L6,0\" stroke=\"#999\" stroke-width=\"1\"/></pattern></defs>\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << kLeft << "\" y=\"18\" font-size=\"14\" font-weight=\"bold\">"
        << svgText(title) << "</text>\n";
    if (!leftOut.empty())
        svg << "<text class=\"leftout\" x=\"" << kLeft + kPlotWidth << "\" y=\"18\" "
            << "text-anchor=\"end\" fill=\"#c62828\">" << svgText(leftOut) << "</text>\n";

    // Lanes, top to bottom as the panel's grid reads: R1 relay 8 .. R4 relay 1.
    const std::int64_t firstPattern = [&] {
        // This yields the time of the first drawn step that sent a pattern, or end when none did,
        // in which case every lane is hatched across its whole width.
        for (const Step* s : drawn)
            if (s->outcome.sent())
                return s->timeMs;
        return end;
    }();
    for (int lane = 0; lane < kLanes; ++lane) {
        // Lane 0 is card 1 relay 8 (bit 7), lane 9 is card 2 relay 7 (bit 6), and lane 31 is card
        // 4 relay 1 (bit 0).
        const int card = lane / 8 + 1;
        const int relay = 8 - lane % 8;
        const int bit = relay - 1;
        const int y = kTop + lane * kLaneHeight;
        svg << "<g id=\"lane-R" << card << '-' << relay << "\" data-card=\"" << card
            << "\" data-relay=\"" << relay << "\">\n"
            << "<rect class=\"lane\" x=\"" << kLeft << "\" y=\"" << y + 1 << "\" width=\""
            << kPlotWidth << "\" height=\"" << kLaneHeight - 2 << "\"/>\n"
            << "<text x=\"" << kLeft - 8 << "\" y=\"" << y + kLaneHeight - 4
            << "\" text-anchor=\"end\">R" << card << ' ' << relay << "</text>\n";
        // When the first pattern goes out at time 0, no state is unknown and no hatch is drawn.
        if (firstPattern > 0)
            svg << "<rect class=\"unknown\" x=\"" << kLeft << "\" y=\"" << y + 3 << "\" width=\""
                << x(firstPattern) - kLeft << "\" height=\"" << kLaneHeight - 6 << "\"/>\n";
        // On spans: from a pattern that sets the bit to the next pattern that clears it.
        std::vector<Span> spans;
        bool isOn = false;
        std::int64_t onSince = 0;
        for (const Step* s : drawn) {
            // Steps that sent nothing leave every relay as it was, so they neither open nor close
            // a span.
            if (!s->outcome.sent())
                continue;
            const auto& bytes = s->outcome.pattern->relayBytes;
            // Each card has one byte, and bit relay−1 of that byte is this relay.
            const bool on = (bytes[static_cast<std::size_t>(card - 1)] >> bit) & 1;
            if (on && !isOn)
                onSince = s->timeMs;
            else if (!on && isOn)
                spans.push_back({onSince, s->timeMs});
            isOn = on;
        }
        // A relay still on after the last drawn pattern stays on up to the picture's end.
        if (isOn)
            spans.push_back({onSince, end});
        for (const Span& span : spans)
            svg << "<rect class=\"on\" data-from=\"" << span.from << "\" data-to=\"" << span.to
                << "\" x=\"" << x(span.from) << "\" y=\"" << y + 3 << "\" width=\""
                << std::max(1.0, x(span.to) - x(span.from)) << "\" height=\"" << kLaneHeight - 6
                << "\"/>\n";
        svg << "</g>\n";
        // A separator goes under every eighth lane, between cards, but not under the last one.
        if (lane % 8 == 7 && lane != kLanes - 1)
            svg << "<line class=\"cardsep\" x1=\"" << kLeft - 40 << "\" x2=\"" << kLeft + kPlotWidth
                << "\" y1=\"" << y + kLaneHeight << "\" y2=\"" << y + kLaneHeight << "\"/>\n";
    }

    // Steps: a dashed line each, with the line of the item it handled on top.
    const int plotBottom = kTop + kPlotHeight;
    for (const Step* s : drawn) {
        const double sx = x(s->timeMs);
        const auto& item = s->outcome.item;
        // A step that loops is marked with the line of its "Endl" item; a step with no place is
        // labelled "end".
        const auto& where = s->outcome.loops() ? s->outcome.endl : item;
        svg << "<g class=\"stepmark\" data-time=\"" << s->timeMs << "\" data-does=\""
            << relaypanel::stepWord(s->outcome) << "\">"
            << "<line class=\"step\" x1=\"" << sx << "\" x2=\"" << sx << "\" y1=\"" << kTop - 14
            << "\" y2=\"" << plotBottom << "\"/>"
            << "<text x=\"" << sx + 2 << "\" y=\"" << kTop - 16
            << "\" font-size=\"9\" fill=\"#1565c0\">"
            << (where ? "line " + std::to_string(where->line) : std::string("end")) << "</text>"
            << "<title>" << s->timeMs << " ms: " << relaypanel::stepWord(s->outcome)
            << (item ? ": " + svgText(item->text, kTitleCharacters) : std::string())
            << "</title></g>\n";
    }
    if (!endNote.empty())
        svg << "<text x=\"" << kLeft + kPlotWidth + 6 << "\" y=\"" << kTop + 12
            << "\" font-weight=\"bold\">" << svgText(endNote) << "</text>\n";

    // Time axis.
    const std::int64_t spacing = tickSpacing(end);
    svg << "<line x1=\"" << kLeft << "\" x2=\"" << kLeft + kPlotWidth << "\" y1=\"" << plotBottom
        << "\" y2=\"" << plotBottom << "\" stroke=\"black\"/>\n";
    // Ticks run from 0 in steps of spacing while they stay ≤ end, so the last tick can fall short
    // of the plot's right edge.
    for (std::int64_t t = 0; t <= end; t += spacing)
        svg << "<line x1=\"" << x(t) << "\" x2=\"" << x(t) << "\" y1=\"" << plotBottom << "\" y2=\""
            << plotBottom + 5 << "\" stroke=\"black\"/><text x=\"" << x(t) << "\" y=\""
            << plotBottom + 17 << "\" text-anchor=\"middle\">" << t << "</text>\n";
    svg << "<text x=\"" << kLeft + kPlotWidth << "\" y=\"" << plotBottom + 32
        << "\" text-anchor=\"end\">time from the click (ms)</text>\n";

    // Warnings: a red mark where the run meets each, and its text below the picture.
    int number = 0;
    for (const Warning* w : shownWarnings) {
        ++number;
        // A warning's triangle sits above the plot at the time the run meets it, numbered to match
        // its text line below.
        const double wx = x(w->timeMs);
        const std::string text = "line " + std::to_string(w->place.line) + ":"
            + std::to_string(w->place.column) + ": " + w->message;
        svg << "<g class=\"warning\" data-time=\"" << w->timeMs << "\" data-line=\""
            << w->place.line << "\"><path class=\"warn\" d=\"M" << wx - 6 << ',' << kTop - 2 << " L"
            << wx + 6 << ',' << kTop - 2 << " L" << wx << ',' << kTop - 13 << " Z\"/><text x=\""
            << wx << "\" y=\"" << kTop - 4
            << "\" font-size=\"8\" fill=\"white\" text-anchor=\"middle\">" << number
            << "</text><title>" << svgText(text) << "</title></g>\n"
            << "<text class=\"warntext\" x=\"" << kLeft << "\" y=\""
            << plotBottom + kAxisHeight + number * kWarningLineHeight - 4 << "\" fill=\"#c62828\">"
            << number << ". " << svgText(text) << "</text>\n";
    }
    // The note on warnings left out takes the line after the last shown warning, the one the
    // height already reserved.
    if (warningsLeftOut > 0)
        svg << "<text class=\"warntext\" x=\"" << kLeft << "\" y=\""
            << plotBottom + kAxisHeight + (number + 1) * kWarningLineHeight - 4
            << "\" fill=\"#c62828\">and " << warningsLeftOut
            << " more warnings: see pendrel-check's output</text>\n";
    svg << "</svg>\n";
    return svg.str();
}

} // namespace scriptcheck
