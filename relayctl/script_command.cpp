// run: a switching script without a window, on the panel's own script engine.

#include "relayctl/call_support.h"
#include "relayctl/commands.h"
#include "relayctl/exit_state.h"
#include "relayctl/exit_status.h"
#include "relayctl/json_text.h"
#include "relayctl/line_watch.h"
#include "relayctl/port_setup.h"
#include "relayctl/script_run.h"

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

timespec toTimespec(Clock::time_point t)
{
    // steady_clock is CLOCK_MONOTONIC.
    const auto ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return timespec{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
}

// relayctl's waits: slept to the moment in clock_nanosleep; a stop signal
// ends the sleep (EINTR) and the run, between two steps. A step's frames go
// out whole: the signals are held during it. Each step is printed. While the
// library reports the line, the wait looks at it every LineWatch::kPollNs:
// at its return the cards get the run's current pattern at once, and a line
// given up ends the run.
class RelayctlHooks final : public RunHooks {
public:
    RelayctlHooks(const Invocation& inv, const benchfile::BenchFile& bench,
                  relaylink::LibraryBinding& line, LineWatch& lineWatch, const ScriptRun& run)
        : m_inv(inv)
        , m_bench(bench)
        , m_line(line)
        , m_lineWatch(lineWatch)
        , m_run(run)
    { }
    bool waitUntil(Clock::time_point t) override
    {
        const long long dueNs
            = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
        for (;;) {
            if (relaylink::StopSignalTrap::received())
                return false;
            timespec wake = toTimespec(t);
            if (m_lineWatch.available()) {
                const long long pollAt = Times::nowNs() + LineWatch::kPollNs;
                if (pollAt < dueNs)
                    wake = timespec{static_cast<time_t>(pollAt / 1000000000LL),
                                    static_cast<long>(pollAt % 1000000000LL)};
            }
            const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            if (relaylink::StopSignalTrap::received())
                return false;
            if (m_lineWatch.poll() == LineWatch::Change::Back)
                sendCurrent();
            if (m_lineWatch.givenUp()) {
                m_lineGivenUp = true;
                return false;
            }
            if (r != EINTR && Times::nowNs() >= dueNs)
                return true;
        }
    }
    // The run's current pattern, all four frames at once, in an order that
    // passes no forbidden state from cards of unknown state (card order when
    // there is none: the cards hold either this pattern or lost power).
    void sendCurrent()
    {
        const auto& current = m_run.lastPattern();
        if (!current)
            return;
        const SwitchPlan plan = planAllCards(*current);
        const benchfile::SendingOrder order = orderFrames(m_bench, CardStates{}, plan, false);
        const std::vector<int> cards = order.allowed() ? order.cards : std::vector<int>{1, 2, 3, 4};
        const relaylink::StopSignalTrap::Hold hold;
        for (int card : cards)
            relaylink::Relaisout(m_line, card, (*current)[static_cast<std::size_t>(card - 1)]);
        m_resentNs = Times::nowNs();
    }
    bool lineGivenUp() const { return m_lineGivenUp; }
    long long resentNs() const { return m_resentNs; }
    StepOutcome step(relaypanel::SwitchingScript& script, Clock::time_point onset) override
    {
        const relaylink::StopSignalTrap::Hold hold;
        return script.step(onset);
    }
    void stepped(const RunStep& s) override
    {
        printStep(m_inv, s.number, s.start, s.onset, s.due, s.outcome);
    }

private:
    const Invocation& m_inv;
    const benchfile::BenchFile& m_bench;
    relaylink::LibraryBinding& m_line;
    LineWatch& m_lineWatch;
    const ScriptRun& m_run;
    bool m_lineGivenUp = false;
    long long m_resentNs = 0;
};

} // namespace

int runScript(const Invocation& inv, const benchfile::BenchFile& bench)
{
    if (const auto notRegular = notARegularFile(inv.script)) {
        complain("cannot run " + inv.script + ": " + *notRegular);
        return kExitScriptNotRun;
    }
    std::string reason;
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
    // or not.
    if (const auto refusal = interlockRefusal(*check, bench)) {
        complain(refusal->text);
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
    ScriptRun run(script, {});
    LineWatch lineWatch(inv, line);
    RelayctlHooks hooks(inv, bench, line, lineWatch, run);
    const Clock::time_point start = Clock::now();
    int status = kExitOk;
    if (const auto failure = script.start(start)) {
        complain("cannot open the script " + failure->path + ": " + failure->reason);
        status = kExitScriptNotRun;
    }
    const auto keepNote
        = [&](const char* note) { return exitPlan->kind == OnExit::Keep ? note : ""; };
    switch (status == kExitOk ? run.run(start, hooks) : ScriptRun::End::Running) {
    case ScriptRun::End::StopAsked:
        if (hooks.lineGivenUp()) {
            complain(lineWatch.givenUpReason());
            status = kExitLineAway;
        } else {
            status = exitForSignal(stopSignals.received());
        }
        break;
    case ScriptRun::End::Stalled:
        complain(relaypanel::shownText(inv.script)
                 + ": the run stalls: " + relaypanel::intervalClause(*run.lastOutcome())
                 + keepNote("; the relays keep the last pattern"));
        status = kExitScriptStalled;
        break;
    case ScriptRun::End::OpenFailed:
        complain("cannot open the script again after Endl: " + run.lastOutcome()->openFailure->path
                 + ": " + run.lastOutcome()->openFailure->reason);
        status = kExitScriptNotRun;
        break;
    default:
        break;
    }
    CardStates after = before;
    if (const auto& last = run.lastPattern())
        for (int c = 0; c < kCards; ++c)
            after[c] = (*last)[c];
    if (const std::string late = run.lateSummary(); !late.empty())
        complain(late);
    // A line away at the end: it may come back within --line-timeout, and
    // then the cards get the current pattern (keep) or the exit pattern.
    // Not after a stop signal: the call ends now.
    if (lineWatch.away() && status != kExitLineAway && !stopSignals.received()) {
        const bool back = lineWatch.waitForReturn(&relaylink::StopSignalTrap::requested, [&] {
            if (exitPlan->kind == OnExit::Keep)
                hooks.sendCurrent();
        });
        if (!back && lineWatch.givenUp()) {
            complain(lineWatch.givenUpReason());
            if (status == kExitOk)
                status = kExitLineAway;
        }
    }
    const long long lastSendNs = std::max(run.lastSendNs(), hooks.resentNs());
    std::optional<std::string> unsent;
    if (lastSendNs)
        unsent = finishSending(line, lastSendNs, 20, stopBits, lineWatch.sinceReturn());
    if (unsent) {
        // Which pattern the cards hold is not known: some step's frames were
        // lost on the way.
        after = CardStates{};
        complain("frames not sent whole to " + describePort(inv.port) + ": " + *unsent
                 + keepNote("; all four cards are recorded as unknown"));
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
