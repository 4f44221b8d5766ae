#include "relayctl/script_run.h"

#include "relaypanel/core/step_schedule.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include <sys/stat.h>

namespace relayctl {

using relaypanel::StepOutcome;

std::optional<std::string> notARegularFile(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode))
        return std::nullopt;
    const char* kind = S_ISFIFO(st.st_mode) ? "a pipe or FIFO"
        : S_ISCHR(st.st_mode)               ? "a character device"
        : S_ISDIR(st.st_mode)               ? "a directory"
        : S_ISSOCK(st.st_mode)              ? "a socket"
        : S_ISBLK(st.st_mode)               ? "a block device"
                                            : "not a regular file";
    return std::string(kind)
        + ", not a regular file: run reads the script once for its warnings, again for the run "
          "and at each Endl; save it to a file first";
}

std::optional<InterlockRefusal> interlockRefusal(const scriptcheck::CheckResult& check,
                                                 const benchfile::BenchFile& bench)
{
    // The check ran the panel's own engine over the script, so its steps are
    // the ones the run would send.
    InterlockRefusal refusal;
    std::set<std::string> seen;
    for (const auto& w : check.warnings)
        if (w.interlock && seen.insert(w.rule).second)
            refusal.rules.push_back(w.rule);
    if (!refusal.rules.empty()) {
        refusal.text = "not run: the script breaks an interlock of " + bench.path()
            + " (the warnings above); nothing was sent";
        return refusal;
    }
    // A check cut short by its step limit did not see every step.
    if (check.stepLimitReached && !bench.interlocks().empty()) {
        refusal.text = "not run: the check of the script's interlocks stopped after "
            + std::to_string(scriptcheck::kMaxSteps) + " steps; nothing was sent";
        return refusal;
    }
    return std::nullopt;
}

namespace {

long long monotonicNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

ScriptRun::ScriptRun(relaypanel::SwitchingScript& script, RunBounds bounds)
    : m_script(script)
    , m_bounds(bounds)
{
    // On a real line the library may hold a step's frames back: a pattern
    // holds from when they went out.
    m_script.measureSending(true);
}

ScriptRun::End ScriptRun::run(ScriptClock::time_point start, RunHooks& hooks)
{
    m_end = End::Running;
    // Without a timeout no step is due after the end of time.
    const ScriptClock::time_point endAt
        = m_bounds.timeout ? start + *m_bounds.timeout : ScriptClock::time_point::max();
    for (;;) {
        const auto due = m_script.nextDue();
        if (!due) {
            // Not started, or halted without a step saying so.
            m_end = End::Stopped;
            break;
        }
        if (*due > endAt) {
            m_end = hooks.waitUntil(endAt) ? End::TimeUp : End::StopAsked;
            break;
        }
        if (!hooks.waitUntil(*due)) {
            m_end = End::StopAsked;
            break;
        }
        // The pass asked for last: its "Endl" ends the run instead of
        // starting the file again.
        m_script.haltAtEndl(m_bounds.loops && m_endls + 1 >= *m_bounds.loops);
        RunStep step;
        step.number = ++m_steps;
        step.start = start;
        step.due = *due;
        step.onset = ScriptClock::now();
        step.outcome = hooks.step(m_script, step.onset);
        const StepOutcome& r = step.outcome;
        if (r.endl)
            ++m_endls;
        if (r.pattern) {
            m_lastPattern = r.pattern->relayBytes;
            m_lastSendNs = monotonicNs();
            ++m_patterns;
            // A pattern is late by when its frames went out.
            step.late = step.onset + r.heldBack - *due;
            if (step.late > relaypanel::StepSchedule::kLateTolerance) {
                ++m_latePatterns;
                m_longestLate = std::max(m_longestLate, step.late);
            }
        }
        m_lastOutcome = r;
        hooks.stepped(step);
        switch (r.run) {
        case StepOutcome::Run::Goes:
        case StepOutcome::Run::NotDue:
            continue;
        case StepOutcome::Run::Stopped:
            m_end = End::Stopped;
            break;
        case StepOutcome::Run::EndOfFile:
            m_end = End::EndOfFile;
            break;
        case StepOutcome::Run::Stalled:
            m_end = End::Stalled;
            break;
        case StepOutcome::Run::OpenFailed:
            m_end = End::OpenFailed;
            break;
        case StepOutcome::Run::LoopsDone:
            m_end = End::LoopsDone;
            break;
        }
        break;
    }
    m_script.close();
    return m_end;
}

std::string ScriptRun::lateSummary() const
{
    if (m_latePatterns == 0)
        return {};
    char longest[32];
    std::snprintf(longest, sizeof longest, "%.1f",
                  std::chrono::duration<double, std::milli>(m_longestLate).count());
    return std::to_string(m_latePatterns) + " of " + std::to_string(m_patterns)
        + " patterns went out more than 1 ms after their due time (at most " + longest
        + " ms late): the patterns before them held longer than their interval";
}

} // namespace relayctl
