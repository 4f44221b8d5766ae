#include "relaypanel/core/switching_script.h"

#include "relaylink/relay_frame.h"

#include <filesystem>

namespace relaypanel {

SwitchingScript::SwitchingScript(relaylink::SerialLine& line, std::string path)
    : m_line(line)
    , m_path(std::move(path))
{ }

std::string SwitchingScript::absolutePath(const std::string& path)
{
    std::error_code error;
    const auto absolute = std::filesystem::absolute(path, error);
    return error ? path : absolute.lexically_normal().string();
}

std::optional<SwitchingScript::OpenFailure> SwitchingScript::start(Clock::time_point now)
{
    if (isOpen())
        return std::nullopt;
    if (auto reason = m_file.open(m_path))
        return OpenFailure{absolutePath(m_path), *reason};
    m_timerEnabled = true;
    m_intervalMs = kFirstStepMs;
    m_schedule.start(now + std::chrono::milliseconds(kFirstStepMs));
    return std::nullopt;
}

void SwitchingScript::stopTimer()
{
    m_timerEnabled = false;
    m_schedule.stop();
}

void SwitchingScript::close()
{
    m_file.close();
}

StepOutcome& SwitchingScript::halt(StepOutcome& outcome, StepOutcome::Run how)
{
    close();
    stopTimer();
    outcome.run = how;
    outcome.intervalMs = m_intervalMs;
    return outcome;
}

std::optional<ScriptItemText> SwitchingScript::readItem()
{
    auto item = m_file.next();
    if (item)
        m_scriptItem = item->text;
    return item;
}

StepOutcome SwitchingScript::step(Clock::time_point now)
{
    StepOutcome outcome;
    outcome.intervalMs = m_intervalMs;
    if (!m_timerEnabled || m_intervalMs <= 0 || !isOpen())
        return outcome;

    outcome.item = readItem();
    if (!outcome.item)
        return halt(outcome, StepOutcome::Run::EndOfFile);
    outcome.kind = classify(outcome.item->text);
    if (outcome.kind == ItemKind::Stop)
        return halt(outcome, StepOutcome::Run::Stopped);
    if (outcome.kind == ItemKind::Endl) {
        outcome.endl = std::move(outcome.item);
        outcome.item.reset();
        if (m_haltAtEndl)
            return halt(outcome, StepOutcome::Run::LoopsDone);
        m_file.close();
        if (auto reason = m_file.open(m_path)) {
            outcome.openFailure = OpenFailure{absolutePath(m_path), *reason};
            return halt(outcome, StepOutcome::Run::OpenFailed);
        }
        outcome.item = readItem();
        if (!outcome.item)
            return halt(outcome, StepOutcome::Run::EndOfFile);
        // The first item after reopening is never taken as "Stop" or "Endl".
        outcome.kind = classify(outcome.item->text) == ItemKind::Pattern ? ItemKind::Pattern
                                                                         : ItemKind::Other;
    }
    if (outcome.kind != ItemKind::Pattern) {
        m_schedule.advance(std::chrono::milliseconds(m_intervalMs), now);
        outcome.run = StepOutcome::Run::Goes;
        return outcome;
    }

    // Positions a short item lacks are clear, as are those holding anything but 1.
    outcome.pattern = readPattern(outcome.item->text);
    // The serial library may hold the step back while the line carries the
    // steps before it, and only at its first byte (the four frames are one
    // burst): the pattern holds from when the first frame went out. The other
    // three frames' calls do not count, so a step preempted while it hands
    // them over is not taken for a late one.
    const Clock::time_point sending = m_measureSending ? Clock::now() : Clock::time_point{};
    {
        const relaylink::WholeSend whole(m_line);
        for (int card = 1; card <= 4; ++card) {
            relaylink::Relaisout(m_line, card,
                                 outcome.pattern->relayBytes[static_cast<std::size_t>(card - 1)]);
            if (card == 1 && m_measureSending)
                outcome.heldBack = Clock::now() - sending;
        }
    }
    const Clock::time_point wentOut = now + outcome.heldBack;

    outcome.intervalItem = readItem();
    if (!outcome.intervalItem)
        return halt(outcome, StepOutcome::Run::EndOfFile);
    outcome.intervalValue = intervalMs(outcome.intervalItem->text);
    // Negative and out-of-range intervals stall the run like 0.
    m_intervalMs = outcome.intervalValue && *outcome.intervalValue > 0 ? *outcome.intervalValue : 0;
    outcome.intervalMs = m_intervalMs;
    if (m_intervalMs == 0) {
        m_schedule.stop();
        outcome.run = StepOutcome::Run::Stalled;
    } else {
        m_schedule.advance(std::chrono::milliseconds(m_intervalMs), wentOut);
        outcome.run = StepOutcome::Run::Goes;
    }
    return outcome;
}

} // namespace relaypanel
