// run: a switching script without a window, on the panel's own script engine.

#include "relayctl/call_support.h"
#include "relayctl/commands.h"
#include "relayctl/exit_status.h"
#include "relayctl/json_text.h"
#include "relayctl/port_setup.h"

#include "relaylink/library_binding.h"
#include "relaypanel/core/script_item.h"
#include "relaypanel/core/switching_script.h"
#include "scriptcheck/script_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>

namespace relayctl {

namespace {

using relaypanel::ItemKind;
using relaypanel::SwitchingScript;
using Clock = SwitchingScript::Clock;

using StepOutcome = relaypanel::StepOutcome;

const char* kindName(ItemKind kind)
{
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

const char* runName(StepOutcome::Run run)
{
    switch (run) {
    case StepOutcome::Run::NotDue:
        return "not due";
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
    }
    return "?";
}

// Items are printed as the file holds them; bytes that would upset a
// terminal become '?'.
std::string shown(const std::string& text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 80))
        out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
    return text.size() > 80 ? out + "..." : out;
}

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void printStep(const Invocation& inv, int number, Clock::time_point start, Clock::time_point onset,
               Clock::time_point due, const StepOutcome& r)
{
    const double at = msBetween(start, onset);
    const double late = msBetween(due, onset);
    if (inv.json) {
        std::string line = "{\"step\": " + std::to_string(number);
        char numbers[96];
        std::snprintf(numbers, sizeof numbers, ", \"time_ms\": %.3f, \"late_ms\": %.3f", at, late);
        line += numbers;
        if (r.endl)
            line += ", \"endl\": true";
        if (r.item)
            line += ", \"item\": " + jsonString(r.item->text) + ", \"line\": "
                + std::to_string(r.item->line) + ", \"column\": " + std::to_string(r.item->column);
        line += std::string(", \"kind\": \"") + kindName(r.kind) + "\"";
        if (r.pattern) {
            const auto& b = r.pattern->relayBytes;
            line += ", \"cards\": [" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", "
                + std::to_string(b[2]) + ", " + std::to_string(b[3]) + "]";
        }
        if (r.intervalItem)
            line += ", \"interval_item\": " + jsonString(r.intervalItem->text);
        line += ", \"interval_ms\": " + std::to_string(r.intervalMs);
        line += std::string(", \"run\": \"") + runName(r.run) + "\"}";
        std::printf("%s\n", line.c_str());
    } else {
        std::printf("%10.3f ms  %+.3f", at, late);
        if (r.endl)
            std::printf("  Endl, from the top:");
        if (r.item)
            std::printf("  %zu:%zu %s \"%s\"", r.item->line, r.item->column, kindName(r.kind),
                        shown(r.item->text).c_str());
        else
            std::printf("  (no item)");
        if (r.pattern)
            std::printf("  cards %d %d %d %d", r.pattern->relayBytes[0], r.pattern->relayBytes[1],
                        r.pattern->relayBytes[2], r.pattern->relayBytes[3]);
        if (r.run == StepOutcome::Run::Goes)
            std::printf("  next in %d ms", r.intervalMs);
        else
            std::printf("  %s", runName(r.run));
        std::printf("\n");
    }
    std::fflush(stdout);
}

void printWarnings(const Invocation& inv, const scriptcheck::CheckResult& check)
{
    for (const auto& w : check.warnings) {
        if (inv.json) {
            std::printf("{\"warning\": %s, \"line\": %zu, \"column\": %zu, \"time_ms\": %lld}\n",
                        jsonString(w.message).c_str(), w.place.line, w.place.column,
                        static_cast<long long>(w.timeMs));
        } else {
            std::fprintf(stderr, "%s:%zu:%zu: warning: %s\n", inv.script.c_str(), w.place.line,
                         w.place.column, w.message.c_str());
        }
    }
    std::fflush(stdout);
    std::fflush(stderr);
}

// Asks for SCHED_FIFO (not inherited by children); says so when refused.
void askForRealtime()
{
    sched_param param{};
    param.sched_priority = 10;
    if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0)
        complain(std::string("SCHED_FIFO refused (") + std::strerror(errno)
                 + "); running at normal priority");
}

timespec toTimespec(Clock::time_point t)
{
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

} // namespace

int runScript(const Invocation& inv, const benchfile::BenchFile& bench)
{
    StopSignals::install();
    std::string reason;
    const auto check = scriptcheck::checkScript(inv.script, &reason, &bench);
    if (!check) {
        complain("cannot read the script " + inv.script + ": " + reason);
        return kExitScriptNotRun;
    }
    printWarnings(inv, *check);
    // A script that breaks an interlock of the bench file is not run, --strict
    // or not: the check ran the panel's own engine over it, so its steps are
    // the ones the run would send. A check cut short by its step limit did not
    // see every step.
    const bool breaksInterlock = std::any_of(check->warnings.begin(), check->warnings.end(),
                                             [](const auto& w) { return w.interlock; });
    if (breaksInterlock) {
        complain("not run: the script breaks an interlock of " + bench.path()
                 + " (the warnings above); nothing was sent");
        return kExitInterlock;
    }
    if (check->stepLimitReached && !bench.interlocks().empty()) {
        complain("not run: the check of the script's interlocks stopped after "
                 + std::to_string(scriptcheck::kMaxSteps) + " steps; nothing was sent");
        return kExitInterlock;
    }
    if (inv.strict && !check->warnings.empty()) {
        complain("not run: the script has warnings (--strict)");
        return kExitScriptNotRun;
    }

    auto store = lockedStore(inv);
    if (!store)
        return kExitStateUnusable;
    const CardStates before = store->read();
    if (inv.realtime)
        askForRealtime();

    relaylink::LibraryBinding line("TALVO");
    pointLibraryAt(inv.port);
    const int stopBits = inv.stopBits.value_or(kRelayStopBits);
    const std::string mode = modeText(inv.port, stopBits);
    if (line.OPENCOM(mode.c_str()) == 0) {
        complain("port busy or not opened: " + describePort(inv.port)
                 + " (the serial library's reason is above)");
        return kExitPortNotOpened;
    }
    // While the run changes the cards, the file says unknown; the last pattern
    // is written when the run ends. A run killed outright leaves no guess.
    std::string error;
    if (!store->write({}, error)) {
        line.CLOSECOM();
        complain(error + "; not run");
        return kExitStateUnusable;
    }

    SwitchingScript script(line, inv.script);
    const Clock::time_point start = Clock::now();
    if (const auto failure = script.start(start)) {
        line.CLOSECOM();
        store->write(before, error);
        complain("cannot open the script " + failure->path + ": " + failure->reason);
        return kExitScriptNotRun;
    }

    CardStates after = before;
    int status = kExitOk;
    long long lastSendNs = 0;
    for (int number = 1;; ++number) {
        if (StopSignals::received()) {
            status = exitForSignal(StopSignals::received());
            break;
        }
        const auto due = script.nextDue();
        if (!due)
            break;
        const timespec wake = toTimespec(*due);
        // A stop signal ends the sleep (EINTR) and the run, between two steps.
        if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR
            && StopSignals::received()) {
            status = exitForSignal(StopSignals::received());
            break;
        }
        StepOutcome report;
        Clock::time_point onset;
        {
            SignalHold hold; // a step's frames go out whole
            onset = Clock::now();
            report = script.step(onset);
        }
        if (report.pattern) {
            for (int c = 0; c < kCards; ++c)
                after[c] = report.pattern->relayBytes[c];
            lastSendNs = Times::nowNs();
        }
        printStep(inv, number, start, onset, *due, report);
        if (report.run == StepOutcome::Run::Stalled) {
            std::string where = inv.script, what = "its interval";
            if (report.intervalItem) {
                where += ":" + std::to_string(report.intervalItem->line) + ":"
                    + std::to_string(report.intervalItem->column);
                what = "the interval \"" + shown(report.intervalItem->text) + "\"";
            }
            const std::string value = report.intervalValue
                ? std::to_string(*report.intervalValue) + " ms"
                : std::string("a value beyond the signed 32-bit range");
            complain("the run stalled at " + where + ": " + what + " comes to " + value
                     + "; the relays keep the last pattern");
            status = kExitScriptStalled;
            break;
        }
        if (report.run == StepOutcome::Run::OpenFailed) {
            complain("cannot open the script again after Endl: " + report.openFailure->path + ": "
                     + report.openFailure->reason);
            status = kExitScriptNotRun;
            break;
        }
    }
    script.close();
    if (lastSendNs)
        waitForLineTime(lastSendNs, 20, stopBits);
    line.CLOSECOM();
    if (!store->write(after, error)) {
        complain(error);
        if (status == kExitOk)
            status = kExitStateUnusable;
    }
    return status;
}

} // namespace relayctl
