// run: a switching script without a window, on the panel's own script engine.

#include "relayctl/call_support.h"
#include "relayctl/commands.h"
#include "relayctl/exit_state.h"
#include "relayctl/exit_status.h"
#include "relayctl/json_text.h"
#include "relayctl/line_watch.h"
#include "relayctl/port_setup.h"

#include "relaylink/library_binding.h"
#include "relaylink/relay_frame.h"
#include "relaylink/stop_signal_trap.h"
#include "relaypanel/core/script_item.h"
#include "relaypanel/core/shown_text.h"
#include "relaypanel/core/step_schedule.h"
#include "relaypanel/core/step_words.h"
#include "relaypanel/core/switching_script.h"
#include "scriptcheck/listing.h"
#include "scriptcheck/script_check.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sched.h>
#include <sys/stat.h>

namespace relayctl {

namespace {

using relaypanel::SwitchingScript;
using Clock = SwitchingScript::Clock;

using StepOutcome = relaypanel::StepOutcome;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

void printStep(const Invocation& inv, int number, Clock::time_point start, Clock::time_point onset,
               Clock::time_point due, const StepOutcome& r)
{
    const double at = msBetween(start, onset);
    // A pattern is late by when its frames went out.
    const double late = msBetween(due, onset + r.heldBack);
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
        line += std::string(", \"kind\": \"") + relaypanel::kindWord(r.kind) + "\"";
        if (r.pattern) {
            const auto& b = r.pattern->relayBytes;
            line += ", \"cards\": [" + std::to_string(b[0]) + ", " + std::to_string(b[1]) + ", "
                + std::to_string(b[2]) + ", " + std::to_string(b[3]) + "]";
        }
        if (r.intervalItem)
            line += ", \"interval_item\": " + jsonString(r.intervalItem->text);
        line += ", \"interval_ms\": " + std::to_string(r.intervalMs);
        line += std::string(", \"run\": \"") + relaypanel::runWord(r.run) + "\"}";
        std::printf("%s\n", line.c_str());
    } else {
        // The step as pendrel-check lists it: place, item, what it did.
        const std::string where = r.item ? relaypanel::placeWords(*r.item) : std::string("-");
        const std::string item
            = r.item ? relaypanel::itemWords(r.item->text) : std::string("(end of file)");
        std::printf("%10.3f ms  %+.3f  %s  %s  %s\n", at, late, where.c_str(), item.c_str(),
                    relaypanel::stepSentence(r).c_str());
    }
    std::fflush(stdout);
}

void printWarnings(const Invocation& inv, const scriptcheck::CheckResult& check)
{
    if (inv.json) {
        for (const auto& w : check.warnings)
            std::printf("{\"warning\": %s, \"line\": %zu, \"column\": %zu, \"time_ms\": %lld}\n",
                        jsonString(w.message).c_str(), w.place.line, w.place.column,
                        static_cast<long long>(w.timeMs));
    } else {
        // The lines pendrel-check gives for the same script.
        std::fputs(scriptcheck::warningLines(check, inv.script).c_str(), stderr);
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

// Whether path (links followed) is a regular file; else why not. The script
// is read for its warnings, read again by the run and once more at each
// "Endl": a pipe, a FIFO or /dev/stdin would give the check what the run
// then no longer gets. Nothing is opened here, so a FIFO without a writer
// cannot hold the call. A path that cannot be looked at is left to the
// reading, which says why.
bool regularFile(const std::string& path, std::string& reason)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return true;
    const char* kind = S_ISFIFO(st.st_mode) ? "a pipe or FIFO"
        : S_ISCHR(st.st_mode)               ? "a character device"
        : S_ISDIR(st.st_mode)               ? "a directory"
        : S_ISSOCK(st.st_mode)              ? "a socket"
        : S_ISBLK(st.st_mode)               ? "a block device"
                                            : "not a regular file";
    reason = std::string(kind)
        + ", not a regular file: run reads the script once for its warnings, again for the run "
          "and at each Endl; save it to a file first";
    return false;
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
    std::string reason;
    if (!regularFile(inv.script, reason)) {
        complain("cannot run " + inv.script + ": " + reason);
        return kExitScriptNotRun;
    }
    const int stopBits = inv.stopBits.value_or(kRelayStopBits);
    // The warnings are those of the line this run sends on.
    const auto check
        = scriptcheck::checkScript(inv.script, &reason, lineMode(inv.port, stopBits), &bench);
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
    const std::optional<ExitPlan> exitPlan = planExit(inv, bench);
    if (!exitPlan)
        return kExitInterlock;

    int failed = kExitOk;
    auto store = lockedStore(inv, failed);
    if (!store)
        return failed;
    // Waiting for the line's lock, a stop signal ends the call as it always
    // does (nothing is open yet); from here on it ends the run between steps.
    const relaylink::StopSignalTrap stopSignals;
    const CardStates before = store->read();
    if (inv.realtime)
        askForRealtime();

    relaylink::LibraryBinding line("TALVO");
    pointLibraryAt(inv.port);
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
    script.measureSending(true);
    const Clock::time_point start = Clock::now();
    CardStates after = before;
    int status = kExitOk;
    long long lastSendNs = 0;
    int patterns = 0;
    int latePatterns = 0;
    Clock::duration longestLate{0};
    if (const auto failure = script.start(start)) {
        complain("cannot open the script " + failure->path + ": " + failure->reason);
        status = kExitScriptNotRun;
    }
    // The line as the library reports it; at its return the cards get the
    // run's current pattern at once, and the schedule goes on.
    LineWatch lineWatch(inv, line);
    std::optional<std::array<int, kCards>> current;
    const auto sendCurrent = [&] {
        if (!current)
            return;
        const SwitchPlan plan = planAllCards(*current);
        const benchfile::SendingOrder order = orderFrames(bench, CardStates{}, plan, false);
        const std::vector<int> cards = order.allowed() ? order.cards : std::vector<int>{1, 2, 3, 4};
        const relaylink::StopSignalTrap::Hold hold;
        for (int card : cards)
            relaylink::Relaisout(line, card, (*current)[static_cast<std::size_t>(card - 1)]);
        lastSendNs = Times::nowNs();
    };
    const auto toNs = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    };
    for (int number = 1; status == kExitOk; ++number) {
        if (stopSignals.received()) {
            status = exitForSignal(stopSignals.received());
            break;
        }
        const auto due = script.nextDue();
        if (!due)
            break;
        // To the step's due time, looking at the line every kPollNs on the way
        // when the library reports it. A stop signal ends the sleep (EINTR)
        // and the run, between two steps.
        bool ended = false;
        for (;;) {
            timespec wake = toTimespec(*due);
            if (lineWatch.available()) {
                const long long pollAt = Times::nowNs() + LineWatch::kPollNs;
                if (pollAt < toNs(*due))
                    wake = timespec{static_cast<time_t>(pollAt / 1000000000LL),
                                    static_cast<long>(pollAt % 1000000000LL)};
            }
            if (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR
                && stopSignals.received()) {
                status = exitForSignal(stopSignals.received());
                ended = true;
                break;
            }
            if (lineWatch.poll() == LineWatch::Change::Back)
                sendCurrent();
            if (lineWatch.givenUp()) {
                complain(lineWatch.givenUpReason());
                status = kExitLineAway;
                ended = true;
                break;
            }
            if (Times::nowNs() >= toNs(*due))
                break;
        }
        if (ended)
            break;
        StepOutcome report;
        Clock::time_point onset;
        {
            const relaylink::StopSignalTrap::Hold hold; // a step's frames go out whole
            onset = Clock::now();
            report = script.step(onset);
        }
        if (report.pattern) {
            for (int c = 0; c < kCards; ++c)
                after[c] = report.pattern->relayBytes[c];
            current = report.pattern->relayBytes;
            lastSendNs = Times::nowNs();
        }
        printStep(inv, number, start, onset, *due, report);
        if (report.pattern) {
            ++patterns;
            const auto late = onset + report.heldBack - *due;
            if (late > relaypanel::StepSchedule::kLateTolerance) {
                ++latePatterns;
                longestLate = std::max(longestLate, late);
            }
        }
        if (report.run == StepOutcome::Run::Stalled) {
            complain(
                relaypanel::shownText(inv.script)
                + ": the run stalls: " + relaypanel::intervalClause(report)
                + (exitPlan->kind == OnExit::Keep ? "; the relays keep the last pattern" : ""));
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
    if (latePatterns > 0) {
        char longest[32];
        std::snprintf(longest, sizeof longest, "%.1f",
                      std::chrono::duration<double, std::milli>(longestLate).count());
        complain(std::to_string(latePatterns) + " of " + std::to_string(patterns)
                 + " patterns went out more than 1 ms after their due time (at most " + longest
                 + " ms late): the patterns before them held longer than their interval");
    }
    // A line away at the end: it may come back within --line-timeout, and
    // then the cards get the current pattern (keep) or the exit pattern.
    // Not after a stop signal: the call ends now.
    if (lineWatch.away() && status != kExitLineAway && !stopSignals.received()) {
        const bool back = lineWatch.waitForReturn(&relaylink::StopSignalTrap::requested, [&] {
            if (exitPlan->kind == OnExit::Keep)
                sendCurrent();
        });
        if (!back && lineWatch.givenUp()) {
            complain(lineWatch.givenUpReason());
            if (status == kExitOk)
                status = kExitLineAway;
        }
    }
    std::optional<std::string> unsent;
    if (lastSendNs)
        unsent = finishSending(line, lastSendNs, 20, stopBits, lineWatch.sinceReturn());
    if (unsent) {
        // Which pattern the cards hold is not known: some step's frames were
        // lost on the way.
        after = CardStates{};
        complain(
            "frames not sent whole to " + describePort(inv.port) + ": " + *unsent
            + (exitPlan->kind == OnExit::Keep ? "; all four cards are recorded as unknown" : ""));
        if (status == kExitOk)
            status = kExitNotSent;
    }
    if (exitPlan->kind != OnExit::Keep) {
        // The file says unknown while the run lasts, so it does while these
        // frames go out too.
        bool exitFailed = false;
        after = applyExit(inv, *exitPlan, line, stopBits, exitFailed);
        printExit(inv, after, !exitFailed);
        if (exitFailed && status == kExitOk)
            status = kExitNotSent;
    }
    line.CLOSECOM();
    if (!store->write(after, error)) {
        complain(error);
        if (status == kExitOk)
            status = kExitStateUnusable;
    }
    return status;
}

} // namespace relayctl
