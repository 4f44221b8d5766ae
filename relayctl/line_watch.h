#pragma once
// How run and watch follow their line while they last: the serial library
// reopens a line that hung up by itself (LINEREPORT says kSerialLineAway
// meanwhile, and counts hang-ups and reopens), so relayctl looks at its
// report now and then, says when the line was lost and when it came back
// (text, or {"line": "lost", ...} and {"line": "back", ...} with --json), and
// tells its caller when the line has been away longer than --line-timeout or
// is gone for good (the library will not open it again). A library without
// LINEREPORT is not looked at: run and watch work as before it existed.

#include "relayctl/command_line.h"
#include "relaylink/library_binding.h"

#include <optional>

namespace relayctl {

class LineWatch {
public:
    // How often run and watch look at the line.
    static constexpr long long kPollNs = 20'000'000;

    LineWatch(const Invocation& inv, relaylink::LibraryBinding& line);

    enum class Change { None, Lost, Back };
    // Looks at the line once and prints what changed; a loss and a return
    // between two looks print both and give Back.
    Change poll();
    // False for a library without LINEREPORT.
    bool available() const { return m_available; }
    bool away() const { return m_away; }
    // Hung up, and the library will not open it again.
    bool gone() const { return m_gone; }
    // Away longer than --line-timeout, or gone.
    bool givenUp() const;
    // CLOCK_MONOTONIC ns by which the line must be back (nothing without
    // --line-timeout, or while it is up).
    std::optional<long long> returnDeadlineNs() const;
    // The report taken at the last return (nothing before one): what went
    // out before it no longer counts for what the cards hold.
    const std::optional<SerialLineReport>& sinceReturn() const { return m_sinceReturn; }
    // The complaint for a line given up.
    std::string givenUpReason() const;
    // While the line is away and --line-timeout allows (not at all without
    // one), looks at it every kPollNs; a stop signal ends the wait. Calls
    // onBack when it comes back. True when the line is up.
    template <typename OnBack>
    bool waitForReturn(bool (*stopped)(), OnBack onBack)
    {
        while (m_away && !givenUp() && returnDeadlineNs() && !stopped()) {
            sleepFor(kPollNs);
            if (poll() == Change::Back)
                onBack();
        }
        return !m_away;
    }
    // Sleeps ns, or less when a signal comes.
    static void sleepFor(long long ns);

private:
    void printLine(bool lost, long long atNs, double awaySeconds) const;

    const Invocation& m_inv;
    relaylink::LibraryBinding& m_line;
    bool m_available = false;
    bool m_away = false;
    bool m_gone = false;
    long long m_awaySinceNs = 0;
    std::uint32_t m_losses = 0;
    std::uint32_t m_returns = 0;
    std::optional<SerialLineReport> m_sinceReturn;
};

} // namespace relayctl
