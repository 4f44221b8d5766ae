// inputs and watch: the input module's side of relayctl, through the bridge's
// own query round and event byte reading.

#include "relayctl/call_support.h"
#include "relayctl/counting_line.h"
#include "relayctl/commands.h"
#include "relayctl/exit_state.h"
#include "relayctl/exit_status.h"
#include "relayctl/json_text.h"
#include "relayctl/line_watch.h"
#include "relayctl/port_setup.h"

#include "inputbridge/core/bridge_link.h"
#include "inputbridge/core/input_module.h"
#include "inputbridge/core/input_state.h"
#include "relaylink/library_binding.h"
#include "relaylink/shown_text.h"
#include "relaylink/stoppable_line.h"
#include "relaylink/stop_signal_trap.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace relayctl {

namespace {

// The library's line as inputs and watch use it: once a stop signal is
// pending, no further query byte goes out and every read gives -1 at once, so
// a query round caught half-way ends at its next call.
struct OpenInputLine {
    relaylink::LibraryBinding binding{"MERIK"};
    relaylink::StoppableLine stoppable{binding, &relaylink::StopSignalTrap::requested};
    CountingLine line{stoppable};
};

// Opens the port at 8N1 (or --stop-bits) and runs one query round into table.
// Gives the exit status when the port did not open.
std::optional<int> openAndQuery(const Invocation& inv, OpenInputLine& port,
                                inputbridge::InputState& table)
{
    pointLibraryAt(inv.port);
    const std::string mode = modeText(inv.port, inv.stopBits.value_or(kInputStopBits));
    if (port.line.OPENCOM(mode.c_str()) == 0) {
        if (relaylink::StopSignalTrap::requested())
            return exitForSignal(relaylink::StopSignalTrap::received());
        complain("port busy or not opened: " + describePort(inv.port)
                 + " (the serial library's reason is above)");
        return kExitPortNotOpened;
    }
    inputbridge::BridgeLink(port.line).queryAllInputs(table);
    return std::nullopt;
}

bool isEventByte(int b)
{
    return (b > 128 && b < 159) || (b > 64 && b < 95);
}

// Whether the query round's answers came from the input module over a line
// that stayed up; why not, when they did not. A line that hung up during the
// round gave some answers as "none" and may have given others from whatever
// came before it closed; a network server that could not open its device
// (ser2net's "Device open failure: ...") sends a text and hangs up, and the
// text's first bytes read as answers. With `lookAtWhatFollows` the bytes
// already waiting after the round are read too (at most one tick's worth):
// besides its answers the module sends nothing but event bytes, so another
// byte there means the answers were not the module's either. Without the
// library's LINEREPORT only that look is made.
std::optional<std::string> roundNotTrustworthy(OpenInputLine& port, int stopBits,
                                               bool lookAtWhatFollows)
{
    std::string stray;
    if (lookAtWhatFollows) {
        const auto bound = inputbridge::readBoundFor(
            std::chrono::milliseconds(5), std::chrono::nanoseconds(lineTimeNs(1, stopBits)));
        for (int i = 0; i < bound.maxBytes; ++i) {
            // No answer is due: READBYTE only takes what waits.
            const int b = port.binding.READBYTE();
            if (b < 0)
                break;
            stray += static_cast<char>(b);
            if (!isEventByte(b)) {
                return "the line carries bytes that are not the input module's after its answers ("
                    + relaylink::quotedText(stray, 40)
                    + "; a network server that could not open its device sends such a text), "
                      "so the answers are not the module's either";
            }
        }
    }
    // The query bytes have left by the line's clock (or the line went away).
    port.binding.DRAINCOM(static_cast<int>(lineTimeNs(4, stopBits) / 1000000LL) + 100);
    const std::optional<SerialLineReport> report = port.binding.LINEREPORT();
    if (report && (report->state != kSerialLineUp || report->losses > 0))
        return std::string("the line hung up during the query round");
    return std::nullopt;
}

void reportUntrusted(const Invocation& inv, const std::string& why)
{
    complain("port " + describePort(inv.port) + ": " + why + "; no inputs read");
    complain("port busy or not opened: " + describePort(inv.port));
}

void reportUnanswered(const std::vector<int>& queries)
{
    std::string list;
    for (int q : queries)
        list += (list.empty() ? "" : ", ") + std::to_string(q);
    complain("no answer from the input module to query byte"
             + std::string(queries.size() > 1 ? "s " : " ") + list + " (read as off)");
}

std::string inputsJson(const inputbridge::InputState& table)
{
    std::string out = "{\"inputs\": [";
    for (int i = 0; i < inputbridge::kInputCount; ++i)
        out += (i ? ", " : "") + std::string(table.isOn(i) ? "1" : "0");
    return out + "]}";
}

std::string inputsText(const inputbridge::InputState& table)
{
    // Input 1 first, in groups of eight as the module's query bytes answer.
    std::string out = "inputs 1-30: ";
    for (int i = 0; i < inputbridge::kInputCount; ++i) {
        if (i && i % 8 == 0)
            out += ' ';
        out += table.isOn(i) ? '1' : '0';
    }
    out += "\non:";
    bool any = false;
    for (int i = 0; i < inputbridge::kInputCount; ++i)
        if (table.isOn(i)) {
            out += " " + std::to_string(i + 1);
            any = true;
        }
    return out + (any ? "" : " none");
}

std::string wallClock()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return isoLocalTime(t);
}

double secondsSince(const timespec& start)
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec - start.tv_sec) + (t.tv_nsec - start.tv_nsec) / 1e9;
}

timespec addNs(timespec t, long long ns)
{
    ns += t.tv_nsec;
    t.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

bool before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

enum class Seen { Event, Already, ByQuery };

void printEvent(const Invocation& inv, int input, bool on, double elapsed, Seen seen)
{
    if (inv.json)
        std::printf("{\"input\": %d, \"on\": %s, \"time\": %s, \"elapsed\": %.3f%s}\n", input,
                    on ? "true" : "false", jsonString(wallClock()).c_str(), elapsed,
                    seen == Seen::Already       ? ", \"initial\": true"
                        : seen == Seen::ByQuery ? ", \"found\": \"query\""
                                                : "");
    else
        std::printf("%s  input %d %s%s\n", wallClock().c_str(), input, on ? "on" : "off",
                    seen == Seen::Already       ? " (already)"
                        : seen == Seen::ByQuery ? " (found by the query after the line came back)"
                                                : "");
    std::fflush(stdout);
}

// Prints the module's events until --until holds, the timeout or a stop
// signal; gives the status it ended with.
int watchEvents(const Invocation& inv, OpenInputLine& port, inputbridge::InputState& table,
                const relaylink::StopSignalTrap& stopSignals, int stopBits,
                std::chrono::milliseconds tick, LineWatch& lineWatch)
{
    const auto stopStatus = [&] { return exitForSignal(stopSignals.received()); };
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::optional<timespec> deadline;
    if (inv.timeoutSeconds)
        deadline = addNs(start, static_cast<long long>(*inv.timeoutSeconds * 1e9));

    const auto holds
        = [&] { return inv.until && table.isOn(inv.until->input - 1) == inv.until->on; };
    inputbridge::BridgeLink link(
        port.line,
        inputbridge::readBoundFor(tick, std::chrono::nanoseconds(lineTimeNs(1, stopBits))));
    bool met = false;
    // Every event in the order received, as the bridge's input step takes
    // them; the step ends at the event that makes --until hold.
    const auto printAndLook = [&](const inputbridge::EventByte& event) {
        printEvent(inv, event.entry + 1, event.kind == inputbridge::EventKind::On,
                   secondsSince(start), Seen::Event);
        met = holds();
        return !met;
    };
    if (holds()) {
        printEvent(inv, inv.until->input, inv.until->on, 0.0, Seen::Already);
        return kExitOk;
    }
    // At the line's return: a query round, as after an open; the inputs that
    // changed while it was away are printed as found by it. A round that the
    // line did not carry (it went away again) is passed over: the next look
    // says so. Gives the status when the watch ends here.
    const auto queryAgain = [&]() -> std::optional<int> {
        port.line.clear();
        const std::optional<SerialLineReport> backAt = port.binding.LINEREPORT();
        inputbridge::InputState fresh;
        inputbridge::BridgeLink(port.line).queryAllInputs(fresh);
        if (stopSignals.received())
            return stopStatus();
        const std::optional<SerialLineReport> after = port.binding.LINEREPORT();
        if (after && backAt && (after->losses != backAt->losses || after->state != kSerialLineUp))
            return std::nullopt;
        if (!port.line.unanswered().empty()) {
            reportUnanswered(port.line.unanswered());
            return kExitNoAnswer;
        }
        for (int i = 0; i < inputbridge::kInputCount; ++i)
            if (fresh.isOn(i) != table.isOn(i))
                printEvent(inv, i + 1, fresh.isOn(i), secondsSince(start), Seen::ByQuery);
        table = fresh;
        if (holds())
            return kExitOk;
        return std::nullopt;
    };
    timespec next = start;
    for (;;) {
        link.inputStep(table, printAndLook);
        if (met)
            return kExitOk;
        if (stopSignals.received())
            return stopStatus();
        if (lineWatch.poll() == LineWatch::Change::Back)
            if (const auto ended = queryAgain())
                return *ended;
        if (lineWatch.givenUp()) {
            complain(lineWatch.givenUpReason());
            return kExitLineAway;
        }
        next = addNs(next, tick.count() * 1'000'000LL);
        if (deadline && !before(next, *deadline)) {
            // A last look at the deadline itself, then the timeout wins.
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &*deadline, nullptr) == EINTR
                   && !stopSignals.received()) { }
            if (!stopSignals.received())
                link.inputStep(table, printAndLook);
            if (met)
                return kExitOk;
            return stopSignals.received() ? stopStatus() : inv.until ? kExitUntilTimedOut : kExitOk;
        }
        // A stop signal ends the sleep at once (EINTR); the next round
        // reads one bounded tick and then sees it.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

} // namespace

int runInputs(const Invocation& inv)
{
    // Waiting for the line's lock, a stop signal ends the call as it always
    // does (nothing is open yet); from the lock on it ends the query round,
    // closes the port and gives 128+N.
    int failed = kExitOk;
    const std::unique_ptr<StateStore> store = lockedStore(inv, failed);
    if (!store)
        return failed;
    const relaylink::StopSignalTrap stopSignals;
    OpenInputLine port;
    inputbridge::InputState table;
    if (auto failed = openAndQuery(inv, port, table))
        return *failed;
    const std::optional<std::string> untrusted = stopSignals.received()
        ? std::nullopt
        : roundNotTrustworthy(port, inv.stopBits.value_or(kInputStopBits), true);
    port.line.CLOSECOM();
    store->unlock();
    if (stopSignals.received())
        return exitForSignal(stopSignals.received());
    if (untrusted) {
        reportUntrusted(inv, *untrusted);
        return kExitPortNotOpened;
    }
    std::printf("%s\n", inv.json ? inputsJson(table).c_str() : inputsText(table).c_str());
    std::fflush(stdout);
    if (!port.line.unanswered().empty()) {
        reportUnanswered(port.line.unanswered());
        return kExitNoAnswer;
    }
    return kExitOk;
}

int runWatch(const Invocation& inv, const benchfile::BenchFile& bench)
{
    // Between ticks the module's event bytes wait in the line; the library's
    // READBYTE never waits when no answer is due, so watch reads them on a
    // tick of its own (kTick) and sleeps in between: no busy loop, and an
    // event is printed at most one tick after it arrived. Each tick reads
    // within the bridge's bound for a 5 ms period (twice what the line
    // carries, and 2 ms): a flood is read a share a tick, and the deadline and
    // a stop signal are looked at between ticks.
    constexpr std::chrono::milliseconds kTick{5};
    const std::optional<ExitPlan> exitPlan = planExit(inv, bench);
    if (!exitPlan)
        return kExitInterlock;
    int failed = kExitOk;
    const std::unique_ptr<StateStore> store = lockedStore(inv, failed);
    if (!store)
        return failed;
    const relaylink::StopSignalTrap stopSignals;
    OpenInputLine port;
    inputbridge::InputState table;
    if (auto failed = openAndQuery(inv, port, table))
        return *failed;
    const auto stopStatus = [&] { return exitForSignal(stopSignals.received()); };
    const int stopBits = inv.stopBits.value_or(kInputStopBits);
    int status = kExitOk;
    std::optional<std::string> untrusted;
    if (!stopSignals.received())
        untrusted = roundNotTrustworthy(port, stopBits, false);
    if (stopSignals.received()) {
        status = stopStatus();
    } else if (untrusted) {
        reportUntrusted(inv, *untrusted);
        status = kExitPortNotOpened;
    } else if (!port.line.unanswered().empty()) {
        reportUnanswered(port.line.unanswered());
        status = kExitNoAnswer;
    } else {
        LineWatch lineWatch(inv, port.binding);
        status = watchEvents(inv, port, table, stopSignals, stopBits, kTick, lineWatch);
        // A line away at the end gets the exit pattern if it comes back
        // within --line-timeout; not after a stop signal.
        if (lineWatch.away() && exitPlan->kind != OnExit::Keep && status != kExitLineAway
            && !stopSignals.received()) {
            if (!lineWatch.waitForReturn(&relaylink::StopSignalTrap::requested, [] {})
                && lineWatch.givenUp()) {
                complain(lineWatch.givenUpReason());
                if (status == kExitOk)
                    status = kExitLineAway;
            }
        }
    }
    // The relays as --on-exit says, on the line watch read from (the module
    // and the cards it drives share it), whatever ended the watch. The stop
    // signal that may have ended it does not keep these frames off the line.
    CardStates recorded;
    bool exitFailed = false;
    std::string error;
    const bool changes = exitPlan->kind != OnExit::Keep;
    bool recordable = true;
    if (changes && !store->write({}, error)) {
        complain(error + "; --on-exit " + describeExit(inv) + " not sent");
        recordable = false;
        if (status == kExitOk)
            status = kExitStateUnusable;
    } else if (changes) {
        recorded = applyExit(inv, *exitPlan, port.binding, stopBits, exitFailed);
        printExit(inv, recorded, !exitFailed);
        if (exitFailed && status == kExitOk)
            status = kExitNotSent;
    }
    port.line.CLOSECOM();
    if (changes && recordable && !store->write(recorded, error)) {
        complain(error);
        if (status == kExitOk)
            status = kExitStateUnusable;
    }
    store->unlock();
    if (status == kExitUntilTimedOut) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.9g", *inv.timeoutSeconds);
        complain("--until " + std::to_string(inv.until->input) + "="
                 + (inv.until->on ? "on" : "off") + " did not hold within " + seconds + " s");
    }
    return status;
}

} // namespace relayctl
