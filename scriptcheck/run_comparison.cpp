/*
 * Plans a switching script's sends by stepping it from a zero click time, reads a serial trace
 * into sends built from consecutive card frames on one port, and lines the two up. compareRun
 * picks the traced send where the run starts, puts every traced send into the planned step whose
 * time window holds it, and sums up the onset errors as median, 95th percentile, largest and
 * least-squares drift. departs turns that into a yes or no, and comparisonListing prints it.
 * sendsBetween needs run.sends ordered by onset, which readTracedRun's final stable sort provides.
 */
#include "scriptcheck/run_comparison.h"

#include "scriptcheck/script_check.h"
#include "relaypanel/core/shown_text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>

namespace scriptcheck {

namespace {

using benchsim::LineHappening;
using relaypanel::shownText;

// Joins the four bytes with single spaces and shows a negative as "-": {3, -1, 0, 255} gives "3 -
// 0 255".
std::string cards(const std::array<int, 4>& bytes)
{
    std::string out;
    for (const int b : bytes)
        out += (out.empty() ? "" : " ") + (b < 0 ? std::string("-") : std::to_string(b));
    return out;
}

// Microseconds shown as milliseconds with three decimals; sign adds "+" to values that are not
// negative: 1500 gives "1.500", or "+1.500" with sign, and -250 gives "-0.250".
std::string ms(std::int64_t us, bool sign = false)
{
    char text[48];
    std::snprintf(text, sizeof text, sign ? "%+.3f" : "%.3f", static_cast<double>(us) / 1000.0);
    return text;
}

// The value at quantile q of sorted values, nearest rank.
double quantile(const std::vector<double>& sorted, double q)
{
    // With no matched step, median and p95 stay 0.
    if (sorted.empty())
        return 0;
    // Rounds q*(n-1) to the nearest index. With 5 values and q 0.95 that is 3.8+0.5, so index 4,
    // the largest. With 4 values and q 0.5 it is index 2, the upper of the two middle values. The
    // min guards a q above 1.
    const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(rank, sorted.size() - 1)];
}

// Where each planned step's window of time begins and ends, relative to the
// run's first frame: halfway to the steps before and after it; the first and
// last reach as far out as half their one neighbouring interval (1 s alone).
struct Windows {
    std::vector<std::int64_t> planned; // microseconds from the first planned send
    std::vector<std::int64_t> bounds; // window k is [bounds[k], bounds[k + 1])

    // Needs at least one planned send, because front() is read; compareRun returns before building
    // Windows when the plan is empty. Example: steps at 0, 100 and 300 ms give planned 0, 100000,
    // 300000 and bounds -50000, 50000, 200000, 400000.
    explicit Windows(const Plan& plan)
    {
        const std::size_t n = plan.sends.size();
        for (const PlannedSend& s : plan.sends)
            planned.push_back((s.timeMs - plan.sends.front().timeMs) * 1000);
        // A one-step plan has no neighbour, so its window reaches 500000 us (half a second) on
        // each side.
        const std::int64_t edge = n > 1 ? (planned[1] - planned[0]) / 2 : 500000;
        const std::int64_t lastEdge = n > 1 ? (planned[n - 1] - planned[n - 2]) / 2 : 500000;
        // The max with 1 keeps the outer windows from collapsing to nothing when two steps share a
        // planned time and half the gap is 0.
        bounds.push_back(planned.front() - std::max<std::int64_t>(edge, 1));
        for (std::size_t k = 1; k < n; ++k)
            bounds.push_back((planned[k - 1] + planned[k]) / 2);
        bounds.push_back(planned.back() + std::max<std::int64_t>(lastEdge, 1));
    }
    // The window relative time t falls in; -1 before the first, n after the last.
    long of(std::int64_t t) const
    {
        // Windows are half-open, so a time equal to a bound belongs to the window that starts
        // there.
        if (t < bounds.front())
            return -1;
        // upper_bound finds the first bound above t, and one less is its window. With the bounds
        // above, t 50000 gives 1. A t at or past the last bound makes upper_bound return end,
        // which gives n.
        const auto it = std::upper_bound(bounds.begin(), bounds.end(), t);
        return static_cast<long>(it - bounds.begin()) - 1;
    }
};

// Sends (by index) whose onset lies in [from, to), found by binary search.
std::pair<std::size_t, std::size_t> sendsBetween(const TracedRun& run, std::int64_t from,
                                                 std::int64_t to)
{
    // lower_bound with this comparator is only correct because run.sends is sorted by onsetUs. The
    // result is a half-open index range, and it is empty when no onset falls between from and to.
    const auto byOnset = [](const ActualSend& s, std::int64_t t) { return s.onsetUs < t; };
    const auto first = std::lower_bound(run.sends.begin(), run.sends.end(), from, byOnset);
    const auto last = std::lower_bound(first, run.sends.end(), to, byOnset);
    return {static_cast<std::size_t>(first - run.sends.begin()),
            static_cast<std::size_t>(last - run.sends.begin())};
}

// How many of the plan's first kAnchorSteps steps find their pattern in their
// window when the run starts at send a.
std::size_t fit(const Plan& plan, const Windows& w, const TracedRun& run, std::size_t a)
{
    // A score from 0 to min(kAnchorSteps, steps in the plan). Each window is shifted to send a's
    // onset, and the break counts a step at most once even if its window holds several matching
    // sends.
    std::size_t found = 0;
    const std::int64_t origin = run.sends[a].onsetUs;
    for (std::size_t k = 0; k < std::min(kAnchorSteps, plan.sends.size()); ++k) {
        const auto [from, to] = sendsBetween(run, origin + w.bounds[k], origin + w.bounds[k + 1]);
        for (std::size_t i = from; i < to; ++i)
            if (run.sends[i].bytes == plan.sends[k].bytes) {
                ++found;
                break;
            }
    }
    return found;
}

} // namespace

std::optional<Plan> planRun(const std::string& path, std::int64_t spanMs, std::string* reason)
{
    using Clock = relaypanel::SwitchingScript::Clock;
    // Stepping the script against a NoLine with a zero click makes each due time minus the click
    // the planned time of that step.
    NoLine line;
    relaypanel::SwitchingScript script(line, path);
    const Clock::time_point click{};
    if (auto failure = script.start(click)) {
        if (reason)
            *reason = failure->reason;
        return std::nullopt;
    }
    Plan plan;
    std::size_t steps = 0;
    bool looped = false;
    // nextDue is empty once the script has ended, which ends the plan.
    while (const auto due = script.nextDue()) {
        const std::int64_t t
            = std::chrono::duration_cast<std::chrono::milliseconds>(*due - click).count();
        // A script that ends is planned to its end: a trace that stops
        // earlier misses the rest. One that loops runs as long as the trace.
        if (looped && !plan.sends.empty() && t - plan.sends.front().timeMs > spanMs)
            break;
        // Every step is counted, sending or not, so a cut plan can hold fewer than kMaxPlanSteps
        // sends.
        if (++steps > kMaxPlanSteps) {
            plan.cut = true;
            break;
        }
        const relaypanel::StepOutcome outcome = script.step(*due);
        // Once any step loops, looped stays true, so the span limit above only stops a looping
        // script.
        looped = looped || outcome.loops();
        // Steps that send nothing are left out; a send keeps its pattern's relay bytes and the
        // line and column of its item.
        if (outcome.sent())
            plan.sends.push_back(
                {t, outcome.pattern->relayBytes, outcome.item->line, outcome.item->column});
    }
    script.close();
    return plan;
}

TracedRun readTracedRun(const benchsim::TraceRead& read, int port)
{
    using Kind = LineHappening::Kind;
    TracedRun run;
    // Port 0 takes the port of the first frame seen.
    run.port = port;
    std::set<int> others;
    // The send being built while its cards arrive in order 1, 2, 3, 4; lastCard is the card most
    // recently added to it.
    std::optional<ActualSend> open;
    int lastCard = 0;
    // The latest monotonic time of a timed event, used to place notes whose own time cannot be
    // relied on.
    std::int64_t lastTime = 0;
    // Any break in the card sequence calls close, so a partial send is kept with -1 for the cards
    // that never came.
    const auto close = [&] {
        if (open)
            run.sends.push_back(*open);
        open.reset();
    };
    const auto note = [&](std::int64_t t, std::string text) {
        run.notes.push_back({t, std::move(text)});
    };
    run.summary = benchsim::readTrace(read, [&](const LineHappening& h) {
        // An event counts as timed only with a positive port and a wall-clock text that is neither
        // empty nor "?".
        const bool timed = h.port > 0 && !h.at.wall.empty() && h.at.wall != "?";
        if (timed)
            lastTime = std::max(h.at.monoUs, h.end.monoUs);
        // Lost events are noted before the port filter, so they are listed whichever port is
        // compared.
        if (h.kind == Kind::Lost) {
            note(lastTime, std::to_string(h.count) + " events lost from the trace");
            return;
        }
        if (h.kind == Kind::Frame && run.port == 0)
            run.port = h.port;
        // Events of other ports are skipped; their frames only record the port in others.
        if (h.port != run.port) {
            if (h.kind == Kind::Frame)
                others.insert(h.port);
            return;
        }
        switch (h.kind) {
        case Kind::Frame: {
            // Every frame is kept with the time of its last byte, whether or not it completes a
            // send.
            run.frames.push_back({h.end.monoUs, h.card, h.byte});
            // Card 1 always opens a new send. Cards 1, 2, 3, 4 make one complete send with its
            // onset at card 1; cards 1, 2, 1 make two sends, the first with -1 for R3 and R4.
            if (h.card == 1) {
                close();
                open = ActualSend{h.at.monoUs, h.at.wall, {h.byte, -1, -1, -1}};
                lastCard = 1;
            } else if (open && h.card == lastCard + 1) {
                open->bytes[static_cast<std::size_t>(h.card - 1)] = h.byte;
                lastCard = h.card;
                if (h.card == 4)
                    close();
            } else {
                // A frame out of the order of a step: a send of its own.
                close();
                // For example card 3 with no send open, or card 2 after card 3, becomes a send of
                // one card. open stays empty, so the next card that is not 1 is also a lone send.
                // A card outside 1..4 gives a send of all -1.
                ActualSend lone{h.at.monoUs, h.at.wall, {-1, -1, -1, -1}};
                if (h.card >= 1 && h.card <= 4)
                    lone.bytes[static_cast<std::size_t>(h.card - 1)] = h.byte;
                run.sends.push_back(lone);
            }
            break;
        }
        // A torn frame ends the open send; it is placed at its own time when timed, otherwise at
        // lastTime.
        case Kind::TornFrame:
            close();
            note(timed ? h.at.monoUs : lastTime, "a torn frame");
            break;
        // Dropped bytes only add a note and leave the open send open.
        case Kind::Dropped:
            note(h.at.monoUs,
                 "the library dropped " + std::to_string(h.count)
                     + " bytes sent before (whole bursts that never went out)");
            break;
        case Kind::HungUp:
            close();
            note(h.at.monoUs, "the line hung up");
            break;
        case Kind::Back:
            close();
            note(h.at.monoUs, "the line came back (opened again by the library)");
            break;
        // Opening, closing or a refusal ends the open send without a note.
        case Kind::Opened:
        case Kind::Closed:
        case Kind::Refused:
            close();
            break;
        default:
            break;
        }
    });
    // A send still being built when the trace ends is kept.
    close();
    // Sends in the order of their onsets (one process writes them in order;
    // two writing one trace may not).
    std::stable_sort(
        run.sends.begin(), run.sends.end(),
        [](const ActualSend& a, const ActualSend& b) { return a.onsetUs < b.onsetUs; });
    // The set gives the other ports in ascending order, each once.
    run.otherPorts.assign(others.begin(), others.end());
    return run;
}

Comparison compareRun(const Plan& plan, const TracedRun& run)
{
    Comparison c;
    // With nothing to compare, found stays false and every count stays 0.
    if (plan.sends.empty() || run.sends.empty())
        return c;
    const Windows w(plan);

    // Where the run starts: the send with the first pattern that the plan fits best.
    std::size_t best = 0;
    // Only sends with the plan's first pattern are candidates. The first candidate is taken even
    // with a score of 0, and the strict > keeps the earliest of equal scores.
    for (std::size_t i = 0; i < run.sends.size(); ++i) {
        if (run.sends[i].bytes != plan.sends.front().bytes)
            continue;
        const std::size_t score = fit(plan, w, run, i);
        if (!c.found || score > best) {
            c.found = true;
            c.anchor = i;
            best = score;
        }
    }
    if (!c.found)
        return c;

    // All times below are relative to the anchor's onset, the same origin as Windows::planned.
    const std::int64_t origin = run.sends[c.anchor].onsetUs;
    c.steps.resize(plan.sends.size());
    for (std::size_t k = 0; k < plan.sends.size(); ++k) {
        c.steps[k].plan = k;
        c.steps[k].plannedUs = w.planned[k];
    }
    // Example with the bounds above: a send at origin+120000 falls in window 1, and with matching
    // bytes its error is 120000-100000 = +20000 us.
    for (std::size_t i = 0; i < run.sends.size(); ++i) {
        const std::int64_t t = run.sends[i].onsetUs - origin;
        const long k = w.of(t);
        if (k < 0) {
            ++c.before;
            continue;
        }
        if (k >= static_cast<long>(plan.sends.size())) {
            ++c.after;
            continue;
        }
        StepComparison& step = c.steps[static_cast<std::size_t>(k)];
        // A send with other bytes goes to notInPlan even when the same window also holds a
        // matching send.
        if (run.sends[i].bytes != plan.sends[static_cast<std::size_t>(k)].bytes) {
            c.notInPlan.push_back(i);
            continue;
        }
        // The first matching send gives the onset and error; later ones only raise the count that
        // makes the step "sent twice".
        if (++step.sends == 1) {
            step.send = i;
            step.errorUs = t - step.plannedUs;
        }
    }

    // errors holds the signed values for the median, sizes the absolute values for p95.
    std::vector<double> errors, sizes;
    double sumX = 0, sumY = 0, sumXX = 0, sumXY = 0;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
        const StepComparison& step = c.steps[k];
        // A step without an error had no matching send in its window.
        if (!step.errorUs) {
            ++c.missed;
            continue;
        }
        ++c.matched;
        // twice counts steps, not the extra sends.
        if (step.sends > 1)
            ++c.twice;
        const double e = static_cast<double>(*step.errorUs) / 1000.0;
        errors.push_back(e);
        sizes.push_back(std::fabs(e));
        // The matched == 1 test lets the first matched step set the largest error even when it is
        // 0.
        if (std::fabs(e) > c.maxMs || c.matched == 1) {
            c.maxMs = std::fabs(e);
            c.maxStep = k;
        }
        // x is planned seconds and e is milliseconds, so the least-squares slope is in ms per s.
        const double x = static_cast<double>(step.plannedUs) / 1e6; // seconds
        sumX += x;
        sumY += e;
        sumXX += x * x;
        sumXY += x * e;
    }
    std::sort(errors.begin(), errors.end());
    std::sort(sizes.begin(), sizes.end());
    c.medianMs = quantile(errors, 0.5);
    c.p95Ms = quantile(sizes, 0.95);
    const double n = static_cast<double>(errors.size());
    // spread is 0 when every matched step has the same planned time, which leaves drift at 0.
    const double spread = n * sumXX - sumX * sumX;
    c.spanS = static_cast<double>(w.planned.back()) / 1e6;
    if (errors.size() >= 2 && spread > 0)
        c.driftMs = (n * sumXY - sumX * sumY) / spread * c.spanS;
    return c;
}

bool departs(const Comparison& c, std::optional<double> toleranceMs)
{
    // Sends before or after the run never count as a departure; the tolerance is checked against
    // the largest absolute onset error.
    return !c.found || c.missed > 0 || c.twice > 0 || !c.notInPlan.empty()
        || (toleranceMs && c.maxMs > *toleranceMs);
}

std::string comparisonListing(const Comparison& c, const Plan& plan, const TracedRun& run,
                              const std::string& traceName, const std::string& scriptName)
{
    std::ostringstream out;
    const std::string port = "COM" + std::to_string(run.port);
    // The reason is chosen in order: an empty plan, then an empty trace, then a missing first
    // pattern.
    if (!c.found) {
        out << shownText(traceName) << " against " << shownText(scriptName) << ": "
            << (plan.sends.empty()      ? "the script sends no pattern"
                    : run.sends.empty() ? "the trace holds no frames"
                                        : "the script's first pattern (cards R1..R4 get "
                        + cards(plan.sends.front().bytes) + ") is not in the trace on " + port)
            << "; nothing compared\n";
        return out.str();
    }
    const ActualSend& first = run.sends[c.anchor];
    out << shownText(traceName) << " against " << shownText(scriptName) << " on " << port
        << ": the run starts at " << shownText(first.wall) << " (its first frame)\n";
    // Column widths match the header so that each step's row lines up under it.
    char row[160];
    std::snprintf(row, sizeof row, "%6s  %-10s  %12s  %12s  %10s  %s\n", "step", "item",
                  "planned ms", "actual ms", "error ms", "cards R1..R4");
    out << row;
    const std::int64_t origin = first.onsetUs;
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
        const StepComparison& step = c.steps[k];
        const PlannedSend& planned = plan.sends[k];
        // Each step is shown by the line and column of its pattern item and numbered from 1.
        const std::string item
            = std::to_string(planned.line) + ":" + std::to_string(planned.column);
        const std::string actual
            = step.send ? ms(run.sends[*step.send].onsetUs - origin) : std::string("-");
        const std::string error = step.errorUs ? ms(*step.errorUs, true) : std::string("missed");
        std::snprintf(row, sizeof row, "%6zu  %-10s  %12s  %12s  %10s  %s", k + 1, item.c_str(),
                      ms(step.plannedUs).c_str(), actual.c_str(), error.c_str(),
                      cards(planned.bytes).c_str());
        out << row;
        if (step.sends > 1)
            out << "  (sent " << step.sends << " times)";
        out << "\n";
    }
    for (const std::size_t i : c.notInPlan)
        out << "not in the plan: " << ms(run.sends[i].onsetUs - origin) << " ms cards R1..R4 get "
            << cards(run.sends[i].bytes) << "\n";
    // Only notes from the run's first frame up to the last step's planned onset, both included,
    // are listed.
    const std::int64_t end = origin + c.steps.back().plannedUs;
    for (const TraceNote& n : run.notes)
        if (n.timeUs >= origin && n.timeUs <= end)
            out << "in the trace: " << ms(n.timeUs - origin) << " ms " << n.text << "\n";
    if (c.before + c.after > 0)
        out << "not compared: " << c.before << " sends before the run, " << c.after
            << " after it\n";
    for (const int other : run.otherPorts)
        out << "not compared: the frames on COM" << other << "\n";
    if (plan.cut)
        out << "the plan stops after " << kMaxPlanSteps
            << " steps of the script; so does the comparison\n";
    out << "steps: " << c.steps.size() << " planned, " << c.matched << " found, " << c.missed
        << " missed, " << c.twice << " sent twice, " << c.notInPlan.size()
        << (c.notInPlan.size() == 1 ? " send" : " sends") << " not in the plan\n";
    // Without a matched step the error figures would all be 0, so the line is left out; maxStep is
    // shown from 1 like the rows.
    if (c.matched > 0) {
        char summary[240];
        std::snprintf(summary, sizeof summary,
                      "onset error: median %+.3f ms, p95 %.3f ms, max %.3f ms (step %zu); drift "
                      "%+.3f ms over %.1f s\n",
                      c.medianMs, c.p95Ms, c.maxMs, c.maxStep + 1, c.driftMs, c.spanS);
        out << summary;
    }
    return out.str();
}

} // namespace scriptcheck
