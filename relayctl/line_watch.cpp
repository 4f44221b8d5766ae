/*
 * Follows a serial line's hang-ups and returns through the library's LINEREPORT and prints each
 * with its moment. The constructor takes the loss and return counts at the start; each poll
 * compares a new report with them, marks the line away and prints "lost", then prints "back" with
 * the time away once the line is up again. givenUp and givenUpReason tell a caller to stop
 * waiting: either the library reported the line gone, or --line-timeout has passed since the loss.
 * Without LINEREPORT, poll always reports no change.
 */
#include "relayctl/line_watch.h"

#include "relayctl/call_support.h"
#include "relayctl/json_text.h"
#include "relayctl/port_setup.h"

#include <cstdio>
#include <ctime>

namespace relayctl {

LineWatch::LineWatch(const Invocation& inv, relaylink::LibraryBinding& line)
    : m_inv(inv)
    , m_line(line)
{
    // A library without LINEREPORT gives nothing here, and m_available then keeps poll from asking
    // again.
    const std::optional<SerialLineReport> report = m_line.LINEREPORT();
    m_available = report.has_value();
    if (report) {
        m_losses = report->losses;
        m_returns = report->returns;
    }
}

LineWatch::Change LineWatch::poll()
{
    if (!m_available)
        return Change::None;
    const std::optional<SerialLineReport> report = m_line.LINEREPORT();
    if (!report)
        return Change::None;
    Change change = Change::None;
    const long long now = Times::nowNs();
    // A loss shows as a state other than up or as a grown loss count. A hang-up and return that
    // both fell between two polls therefore still print "lost" and then "back", and this same poll
    // returns Back.
    if (!m_away && (report->state != kSerialLineUp || report->losses != m_losses)) {
        m_away = true;
        // The library's own moment of the hang-up when it is the latest change.
        m_awaySinceNs
            = report->state != kSerialLineUp && report->changedNs > 0 ? report->changedNs : now;
        m_losses = report->losses;
        printLine(true, m_awaySinceNs, 0);
        change = Change::Lost;
    }
    // m_gone stays set once seen, so givenUp holds at once whatever --line-timeout says.
    if (m_away && report->state == kSerialLineGone)
        m_gone = true;
    if (m_away && report->state == kSerialLineUp) {
        const long long backNs = report->changedNs > 0 ? report->changedNs : now;
        m_away = false;
        m_losses = report->losses;
        m_returns = report->returns;
        m_sinceReturn = report;
        // For example, a loss at 10.0 s and a return at 12.5 s on the same clock print away 2.500
        // s.
        printLine(false, backNs, static_cast<double>(backNs - m_awaySinceNs) / 1e9);
        change = Change::Back;
    }
    return change;
}

void LineWatch::sleepFor(long long ns)
{
    const timespec t{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &t, nullptr);
}

bool LineWatch::givenUp() const
{
    if (!m_away)
        return false;
    if (m_gone)
        return true;
    // Without --line-timeout there is no deadline, so a line that is away but not gone is never
    // given up.
    const auto deadline = returnDeadlineNs();
    return deadline && Times::nowNs() >= *deadline;
}

std::optional<long long> LineWatch::returnDeadlineNs() const
{
    if (!m_away || !m_inv.lineTimeoutSeconds)
        return std::nullopt;
    return m_awaySinceNs + static_cast<long long>(*m_inv.lineTimeoutSeconds * 1e9);
}

std::string LineWatch::givenUpReason() const
{
    if (m_gone)
        return "the line " + describePort(m_inv.port)
            + " hung up and will not come back (the serial library does not open it again)";
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.9g", m_inv.lineTimeoutSeconds.value_or(0));
    return "the line " + describePort(m_inv.port) + " was away longer than --line-timeout "
        + seconds + " s";
}

void LineWatch::printLine(bool lost, long long atNs, double awaySeconds) const
{
    // The moment on the wall clock: now, less how long ago it was.
    timespec wall{}, mono{};
    clock_gettime(CLOCK_REALTIME, &wall);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // For example, a moment 300 ms ago is printed as the wall clock less 300 ms; a moment that is
    // not in the past is printed as now.
    const long long ago = static_cast<long long>(mono.tv_sec) * 1000000000LL + mono.tv_nsec - atNs;
    long long wallNs
        = static_cast<long long>(wall.tv_sec) * 1000000000LL + wall.tv_nsec - (ago > 0 ? ago : 0);
    const timespec at{static_cast<time_t>(wallNs / 1000000000LL),
                      static_cast<long>(wallNs % 1000000000LL)};
    const std::string port = describePort(m_inv.port);
    if (m_inv.json) {
        std::string line = std::string("{\"line\": \"") + (lost ? "lost" : "back")
            + "\", \"time\": " + jsonString(isoLocalTime(at)) + ", \"port\": " + jsonString(port);
        if (!lost) {
            char away[48];
            std::snprintf(away, sizeof away, ", \"away_s\": %.3f", awaySeconds);
            line += away;
        }
        std::printf("%s}\n", line.c_str());
    } else if (lost) {
        std::printf("%s  line lost: %s\n", isoLocalTime(at).c_str(), port.c_str());
    } else {
        std::printf("%s  line back: %s (away %.3f s)\n", isoLocalTime(at).c_str(), port.c_str(),
                    awaySeconds);
    }
    std::fflush(stdout);
}

} // namespace relayctl
