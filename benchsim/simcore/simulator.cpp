#include "benchsim/simcore/simulator.h"

#include "relaylink/shown_text.h"

#include "benchsim/simcore/command_input.h"

#include <exception>

namespace benchsim {

Simulator::Simulator(const Options& options)
    : m_start(std::chrono::steady_clock::now())
{
    for (int i = 1; i <= options.lines; ++i) {
        // With fewer --link paths than lines, the later lines get an empty path and no symlink;
        // extra paths are never used.
        const std::string link
            = i <= static_cast<int>(options.links.size()) ? options.links[i - 1] : "";
        // Each PtyLine builds its model with a reference to the line itself, so lines live behind
        // unique_ptr and do not move when the vector grows.
        m_lines.push_back(std::make_unique<PtyLine>(i, options.pace, link,
                                                    [this](const SimEvent& e) { publish(e); }));
        // Every line has the same device under test on it.
        for (const Wire& wire : options.wires)
            m_lines.back()->model().addWire(wire);
    }
}

TimeNs Simulator::now() const
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()
                                                                - m_start)
        .count();
}

int Simulator::addListener(Listener listener)
{
    m_listeners.emplace_back(m_nextListener, std::move(listener));
    // Ids come from a counter that only goes up, so a removed id is not handed out again.
    return m_nextListener++;
}

void Simulator::removeListener(int id)
{
    // Removing an id that is not there does nothing.
    std::erase_if(m_listeners, [id](const auto& entry) { return entry.first == id; });
}

void Simulator::publish(const SimEvent& event)
{
    for (const auto& [id, listener] : m_listeners)
        listener(event);
}

void Simulator::reportBad(const std::string& text)
{
    // The command as typed, one line, with its odd bytes as \xNN.
    publish(SimEvent{now(), 1, "bad", {relaylink::shownText(text)}});
}

void Simulator::refuseLongLine(const std::string& start, std::size_t length)
{
    reportBad("command line of " + std::to_string(length) + " characters refused (at most "
              + std::to_string(CommandInput::kMaxLine) + "): " + start + "...");
}

bool Simulator::execute(const std::string& text)
{
    const TimeNs t = now();
    const auto command = parseCommand(text, lineCount());
    if (!command) {
        // An unparsable command is reported and the loop goes on; only quit returns false.
        reportBad(text);
        return true;
    }
    PtyLine& l = line(command->line);
    LineModel& m = l.model();
    AnswerFaults& faults = m.answerFaults();
    switch (command->kind) {
    case Command::Kind::Nothing:
        break;
    case Command::Kind::On:
        m.setInput(command->input, true, t);
        break;
    case Command::Kind::Off:
        m.setInput(command->input, false, t);
        break;
    case Command::Kind::Inputs:
        m.setInputs(command->inputs, t);
        break;
    case Command::Kind::Send:
        m.sendRaw(command->bytes, t);
        break;
    case Command::Kind::Mute:
        m.setMuted(command->muted);
        break;
    case Command::Kind::Fault:
        m.addFault(command->fault);
        break;
    case Command::Kind::Late:
        // Example: "fault late 250" sets 250,000,000 ns.
        faults.late = TimeNs{command->milliseconds} * 1'000'000;
        break;
    case Command::Kind::Double:
        faults.doubled = command->on;
        break;
    case Command::Kind::HighBits:
        faults.highBits = command->on;
        break;
    case Command::Kind::InFrame:
        faults.inFrame = command->on;
        break;
    case Command::Kind::Stall:
        if (l.hungUp()) {
            reportBad(text + " (the line is hung up)");
            break;
        }
        // 0 ms means no end: the line stays stalled until drain or fault clear.
        l.stall(t,
                command->milliseconds > 0
                    ? std::optional<TimeNs>(TimeNs{command->milliseconds} * 1'000'000)
                    : std::nullopt);
        break;
    case Command::Kind::ClearFaults:
        m.clearFaults();
        // Clearing faults also ends a stall, so the line reads the program's bytes again.
        l.drain(t);
        break;
    case Command::Kind::Drain:
        l.drain(t);
        break;
    case Command::Kind::Wire:
        m.addWire(command->wire);
        break;
    case Command::Kind::Unwire:
        if (command->all)
            m.clearWires();
        else if (!m.removeWires(command->wire.card, command->wire.relay))
            reportBad(text + " (no wire from that relay)");
        break;
    case Command::Kind::Hangup:
        l.hangup(t);
        break;
    case Command::Kind::Plug:
        try {
            // A failed new pair or link becomes a bad event, so the simulator keeps running with
            // the line still down.
            if (!l.plug(t))
                reportBad(text + " (the line is not hung up)");
        } catch (const std::exception& e) {
            reportBad(text + " (" + e.what() + ")");
        }
        break;
    case Command::Kind::State:
        m.reportState(t, l.settings());
        break;
    case Command::Kind::Quit:
        // Quit returns before the line is serviced.
        return false;
    }
    // A fresh time, so bytes and events the command queued go out now instead of at the loop's
    // next wake-up.
    l.service(now());
    return true;
}

void Simulator::service()
{
    const TimeNs t = now();
    // Every line is serviced with the same timestamp.
    for (auto& l : m_lines)
        l->service(t);
}

std::optional<TimeNs> Simulator::nextDue() const
{
    std::optional<TimeNs> due;
    for (const auto& l : m_lines) {
        const auto d = l->nextDue();
        // The earliest due time over all lines; nullopt when no line waits for anything.
        if (d && (!due || *d < *due))
            due = d;
    }
    return due;
}

} // namespace benchsim
