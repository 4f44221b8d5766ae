/*
 * Turns the operator's port into the serial library's mode text and environment, gives line times
 * for relayctl's line, and decides after a send whether the bytes left the line. The binding form
 * of finishSending wraps DRAINCOM and LINEREPORT in callables and passes the lost and losses
 * counts of `since` (0 without it) as baselines to the general form. That form drains for at most
 * the line time plus 2 s, then compares the report with those baselines. When either routine is
 * missing, it sleeps out the line time from the send moment instead.
 */
#include "relayctl/port_setup.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace relayctl {

LineMode lineMode(const PortName& port, int stopBits)
{
    // A path or URL is reached as COM1, where pointLibraryAt puts it, so its mode is built for
    // COM1.
    return lineModeStandard(port.kind == PortName::Kind::Com ? port.com : 1, stopBits);
}

std::string modeText(const PortName& port, int stopBits)
{
    const LineMode mode = lineMode(port, stopBits);
    char text[kLineModeTextMax];
    lineModeFormat(&mode, text, sizeof text);
    return text;
}

void pointLibraryAt(const PortName& port)
{
    if (port.kind != PortName::Kind::Com)
        ::setenv("RELAYBENCH_COM1", port.target.c_str(), 1);
}

long long lineTimeNs(int bytes, int stopBits)
{
    // Port number 1 is used for every port: only the stop bits come from the caller here.
    const LineMode mode = lineModeStandard(1, stopBits);
    return ::lineTimeNs(&mode, bytes);
}

void waitForLineTime(long long sentAtNs, int bytes, int stopBits)
{
    const long long until = sentAtNs + lineTimeNs(bytes, stopBits);
    const timespec t{static_cast<time_t>(until / 1000000000LL),
                     static_cast<long>(until % 1000000000LL)};
    // clock_nanosleep gives the error number itself; a signal restarts the sleep toward the same
    // absolute moment, so the whole line time is still kept.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) { }
}

std::optional<std::string> finishSending(relaylink::LibraryBinding& line, long long sentAtNs,
                                         int bytes, int stopBits,
                                         const std::optional<SerialLineReport>& since)
{
    return finishSending([&](int timeoutMs) { return line.DRAINCOM(timeoutMs); },
                         [&] { return line.LINEREPORT(); }, sentAtNs, bytes, stopBits,
                         since ? since->lost : 0, since ? since->losses : 0);
}

std::optional<std::string>
finishSending(const std::function<std::optional<int>(int timeoutMs)>& drain,
              const std::function<std::optional<SerialLineReport>()>& report, long long sentAtNs,
              int bytes, int stopBits, std::uint64_t lostBefore, std::uint32_t lossesBefore)
{
    constexpr int kDrainSlackMs = 2000;
    // The division truncates, so a line time of 22.9 ms gives 22 + 2000 = 2022 ms.
    const int waitMs = static_cast<int>(lineTimeNs(bytes, stopBits) / 1000000LL) + kDrainSlackMs;
    const std::optional<int> drained = drain(waitMs);
    const std::optional<SerialLineReport> after = report();
    if (!drained || !after) {
        waitForLineTime(sentAtNs, bytes, stopBits);
        return std::nullopt;
    }
    // A negative drain result, or a line not up at the end, means the hang-up came before the
    // bytes had left.
    if (*drained < 0 || after->state != kSerialLineUp)
        return std::string("the line hung up before they left it");
    // A line that hung up and came back meanwhile: what the driver held at
    // the hang-up counted as sent, but may never have reached the cards.
    if (after->losses != lossesBefore)
        return std::string("the line hung up while they were sent");
    // The lost count runs from the open, so subtracting the baseline leaves only what was lost
    // after `since`.
    if (after->lost > lostBefore)
        return std::to_string(after->lost - lostBefore)
            + " bytes were dropped by the serial library (its reason is above)";
    // A positive drain result is taken as bytes still held when the wait ran out.
    if (*drained > 0)
        return "the line did not carry them within " + std::to_string(waitMs) + " ms (stalled?)";
    return std::nullopt;
}

std::string describePort(const PortName& port)
{
    if (port.kind == PortName::Kind::Com)
        return "COM" + std::to_string(port.com);
    return port.target;
}

} // namespace relayctl
