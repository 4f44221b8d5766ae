#include "relaypanel/core/switching_script.h"

#include "relaylink/relay_frame.h"
#include "relaypanel/core/script_item.h"

#include <filesystem>

namespace relaypanel {

namespace {

constexpr std::size_t kPatternLength = 32;

} // namespace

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

void SwitchingScript::halt()
{
    close();
    stopTimer();
}

bool SwitchingScript::readItem(ItemRole role)
{
    auto item = m_file.next();
    if (!item)
        return false;
    if (m_observer)
        m_observer(*item, role);
    m_scriptItem = std::move(item->text);
    return true;
}

std::optional<SwitchingScript::OpenFailure> SwitchingScript::step(Clock::time_point now)
{
    if (!m_timerEnabled || m_intervalMs <= 0 || !isOpen())
        return std::nullopt;

    if (!readItem(ItemRole::Step)) {
        halt();
        return std::nullopt;
    }
    ItemKind kind = classify(m_scriptItem);
    if (kind == ItemKind::Stop) {
        halt();
        return std::nullopt;
    }
    if (kind == ItemKind::Endl) {
        m_file.close();
        if (auto reason = m_file.open(m_path)) {
            halt();
            return OpenFailure{absolutePath(m_path), *reason};
        }
        if (!readItem(ItemRole::AfterEndl)) {
            halt();
            return std::nullopt;
        }
        // The first item after reopening is never taken as "Stop" or "Endl".
        kind = classify(m_scriptItem) == ItemKind::Pattern ? ItemKind::Pattern : ItemKind::Other;
    }
    if (kind != ItemKind::Pattern) {
        m_schedule.advance(std::chrono::milliseconds(m_intervalMs), now);
        return std::nullopt;
    }

    if (m_scriptItem.size() < kPatternLength)
        m_scriptItem.append(33, ' ');
    const auto bytes = patternRelayBytes(m_scriptItem);
    for (int card = 1; card <= 4; ++card)
        relaylink::Relaisout(m_line, card, bytes[static_cast<std::size_t>(card - 1)]);

    if (!readItem(ItemRole::Interval)) {
        halt();
        return std::nullopt;
    }
    const auto ms = intervalMs(m_scriptItem);
    // Negative and out-of-range intervals stall the run like 0.
    m_intervalMs = ms && *ms > 0 ? *ms : 0;
    if (m_intervalMs == 0)
        m_schedule.stop();
    else
        m_schedule.advance(std::chrono::milliseconds(m_intervalMs), now);
    return std::nullopt;
}

} // namespace relaypanel
