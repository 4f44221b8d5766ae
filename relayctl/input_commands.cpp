// inputs and watch: the input module's side of relayctl, through the bridge's
// own query round and event byte reading.

#include "relayctl/call_support.h"
#include "relayctl/counting_line.h"
#include "relayctl/commands.h"
#include "relayctl/exit_status.h"
#include "relayctl/json_text.h"
#include "relayctl/port_setup.h"

#include "inputbridge/core/bridge_link.h"
#include "inputbridge/core/input_module.h"
#include "inputbridge/core/input_state.h"
#include "relaylink/library_binding.h"
#include "relaylink/stop_signal_trap.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace relayctl {

namespace {

struct OpenInputLine {
    relaylink::LibraryBinding binding{"MERIK"};
    CountingLine line{binding};
};

// Locks the line, opens the port at 8N1 (or --stop-bits) and runs one query
// round into table. Gives the exit status when something failed.
std::optional<int> openAndQuery(const Invocation& inv, std::unique_ptr<StateStore>& store,
                                OpenInputLine& port, inputbridge::InputState& table)
{
    store = lockedStore(inv);
    if (!store)
        return kExitStateUnusable;
    pointLibraryAt(inv.port);
    const std::string mode = modeText(inv.port, inv.stopBits.value_or(kInputStopBits));
    if (port.line.OPENCOM(mode.c_str()) == 0) {
        complain("port busy or not opened: " + describePort(inv.port)
                 + " (the serial library's reason is above)");
        return kExitPortNotOpened;
    }
    inputbridge::BridgeLink(port.line).queryAllInputs(table);
    return std::nullopt;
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

void printEvent(const Invocation& inv, int input, bool on, double elapsed, bool initial)
{
    if (inv.json)
        std::printf("{\"input\": %d, \"on\": %s, \"time\": %s, \"elapsed\": %.3f%s}\n", input,
                    on ? "true" : "false", jsonString(wallClock()).c_str(), elapsed,
                    initial ? ", \"initial\": true" : "");
    else
        std::printf("%s  input %d %s%s\n", wallClock().c_str(), input, on ? "on" : "off",
                    initial ? " (already)" : "");
    std::fflush(stdout);
}

} // namespace

int runInputs(const Invocation& inv)
{
    std::unique_ptr<StateStore> store;
    OpenInputLine port;
    inputbridge::InputState table;
    if (auto failed = openAndQuery(inv, store, port, table))
        return *failed;
    port.line.CLOSECOM();
    store->unlock();
    std::printf("%s\n", inv.json ? inputsJson(table).c_str() : inputsText(table).c_str());
    std::fflush(stdout);
    if (!port.line.unanswered().empty()) {
        reportUnanswered(port.line.unanswered());
        return kExitNoAnswer;
    }
    return kExitOk;
}

int runWatch(const Invocation& inv)
{
    // Between ticks the module's event bytes wait in the line; the library's
    // READBYTE never waits when no answer is due, so watch reads them on a
    // tick of its own (kTickNs) and sleeps in between: no busy loop, and an
    // event is printed at most one tick after it arrived.
    constexpr long long kTickNs = 5'000'000;
    const relaylink::StopSignalTrap stopSignals;
    std::unique_ptr<StateStore> store;
    OpenInputLine port;
    inputbridge::InputState table;
    if (auto failed = openAndQuery(inv, store, port, table))
        return *failed;
    if (!port.line.unanswered().empty()) {
        reportUnanswered(port.line.unanswered());
        port.line.CLOSECOM();
        return kExitNoAnswer;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    std::optional<timespec> deadline;
    if (inv.timeoutSeconds)
        deadline = addNs(start, static_cast<long long>(*inv.timeoutSeconds * 1e9));

    const auto holds
        = [&] { return inv.until && table.isOn(inv.until->input - 1) == inv.until->on; };
    int status = kExitOk;
    if (holds()) {
        printEvent(inv, inv.until->input, inv.until->on, 0.0, true);
    } else {
        timespec next = start;
        for (;;) {
            // Every byte waiting, in the order received, as the bridge's input step takes them.
            bool done = false;
            for (int b = port.line.READBYTE(); b >= 0; b = port.line.READBYTE()) {
                const auto event = inputbridge::classifyEventByte(b);
                if (!table.applyEvent(event))
                    continue;
                printEvent(inv, event.entry + 1, event.kind == inputbridge::EventKind::On,
                           secondsSince(start), false);
                if (holds()) {
                    done = true;
                    break;
                }
            }
            if (done)
                break;
            if (stopSignals.received()) {
                status = exitForSignal(stopSignals.received());
                break;
            }
            next = addNs(next, kTickNs);
            if (deadline && !before(next, *deadline)) {
                // A last look at the deadline itself, then the timeout wins.
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &*deadline, nullptr) == EINTR
                       && !stopSignals.received()) { }
                bool met = false;
                for (int b = port.line.READBYTE(); b >= 0 && !met; b = port.line.READBYTE()) {
                    const auto event = inputbridge::classifyEventByte(b);
                    if (table.applyEvent(event)) {
                        printEvent(inv, event.entry + 1, event.kind == inputbridge::EventKind::On,
                                   secondsSince(start), false);
                        met = holds();
                    }
                }
                if (!met)
                    status = stopSignals.received() ? exitForSignal(stopSignals.received())
                        : inv.until                 ? kExitUntilTimedOut
                                                    : kExitOk;
                break;
            }
            // Interrupted by a stop signal: the loop ends at its check above.
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
    }
    port.line.CLOSECOM();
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
