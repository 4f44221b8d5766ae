/*
 * receive() applies the oldest queued fault, then feeds the byte to the FrameDecoder. handle()
 * turns each decoded item into reports, card state and line errors. A changed card goes through
 * followWires(), which queues input changes by due time; service() later applies them through
 * setInput(). Bytes for the program, answers included, go out through the Transmitter.
 */
#include "benchsim/simcore/line_model.h"

#include <iterator>

namespace benchsim {

namespace {

std::string bytesText(const std::vector<int>& bytes)
{
    std::string out;
    for (int b : bytes) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(b);
    }
    return out;
}

} // namespace

LineModel::LineModel(int lineNumber, Transmitter& transmitter, Emit emit)
    : m_line(lineNumber)
    , m_transmitter(transmitter)
    , m_emit(std::move(emit))
{ }

void LineModel::report(TimeNs t, std::string kind, std::vector<std::string> args)
{
    if (m_emit)
        m_emit(SimEvent{t, m_line, std::move(kind), std::move(args)});
}

void LineModel::lineError(TimeNs t, const std::string& text)
{
    ++m_errors;
    report(t, "error", {text});
}

void LineModel::receive(int byte, TimeNs t)
{
    byte &= 0xff;
    // One queued fault is used per byte: Drop loses it before the decoder sees it, and Corrupt
    // inverts all eight bits, e.g. 64 becomes 191.
    if (!m_faults.empty()) {
        const Fault fault = m_faults.front();
        m_faults.pop_front();
        if (fault == Fault::Drop)
            return;
        byte ^= 0xff;
    }
    // A module that does not follow frames answers every query byte the moment
    // it arrives, wherever it stands; the cards still read their frames.
    if (m_answerFaults.inFrame && InputModule::isQuery(byte))
        answer(byte, t);
    std::vector<DecodedItem> items;
    m_decoder.push(byte, t, items);
    for (const DecodedItem& item : items)
        handle(item);
}

void LineModel::handle(const DecodedItem& item)
{
    switch (item.kind) {
    case DecodedItem::Kind::Frame: {
        const int address = item.bytes[1];
        const int relays = item.bytes[3];
        report(item.time, "frame", {std::to_string(address), std::to_string(relays)});
        if (address < 1 || address > kCards) {
            lineError(item.time,
                      "frame for card " + std::to_string(address) + " ignored: cards are 1 to 4");
            return;
        }
        int& state = m_cards[address - 1];
        // A frame that repeats the card's state gives only the frame report, with no card event
        // and no wire. Wires start from the frame's last byte (endTime).
        if (state != relays) {
            const int old = state;
            state = relays;
            report(item.time, "card",
                   {std::to_string(address), std::to_string(old), std::to_string(relays)});
            followWires(address, old, relays, item.endTime);
        }
        return;
    }
    case DecodedItem::Kind::Query:
        // Already answered on arrival when the module answers inside frames.
        if (!m_answerFaults.inFrame)
            answer(item.bytes[0], item.time);
        return;
    case DecodedItem::Kind::Stray:
        lineError(item.time, "byte " + std::to_string(item.bytes[0]) + " outside a frame");
        return;
    case DecodedItem::Kind::Broken: {
        // The item ends with the byte that broke it, so its size is that byte's position: 3 means
        // the fixed byte, anything else the end byte. Example: 27 2 65 reports "broken frame 27 2
        // 65: byte 3 is 65 not 64".
        const std::size_t position = item.bytes.size();
        lineError(item.time,
                  "broken frame " + bytesText(item.bytes) + ": byte " + std::to_string(position)
                      + " is " + std::to_string(item.bytes.back()) + " not "
                      + std::to_string(position == 3 ? kFixedByte : kEndByte));
        return;
    }
    }
}

void LineModel::answer(int query, TimeNs t)
{
    // A muted module reports the query but sends nothing, and no answer fault applies.
    if (m_muted) {
        report(t, "query", {std::to_string(query), "muted"});
        return;
    }
    int byte = m_inputs.answer(query);
    // Only query 35's answer gets bits 6 and 7 (0xc0), e.g. 0x05 becomes 0xc5.
    if (m_answerFaults.highBits && query == kLastQuery)
        byte |= 0xc0;
    report(t, "query", {std::to_string(query), std::to_string(byte)});
    m_transmitter.transmit(byte, t, m_answerFaults.late);
    if (m_answerFaults.doubled)
        m_transmitter.transmit(byte, t, m_answerFaults.late);
}

void LineModel::addWire(const Wire& wire)
{
    for (Wire& w : m_wires)
        if (w.card == wire.card && w.relay == wire.relay && w.input == wire.input) {
            w.delayMs = wire.delayMs;
            return;
        }
    m_wires.push_back(wire);
}

bool LineModel::removeWires(int card, int relay)
{
    return std::erase_if(m_wires, [&](const Wire& w) { return w.card == card && w.relay == relay; })
        > 0;
}

void LineModel::followWires(int address, int old, int now, TimeNs t)
{
    for (const Wire& w : m_wires) {
        // Relay r is bit r-1 of the card byte. Example: old 1 and now 3 moves relay 2 only, so
        // only wires from this card's relay 2 act.
        const int bit = 1 << (w.relay - 1);
        if (w.card != address || ((old ^ now) & bit) == 0)
            continue;
        const bool on = (now & bit) != 0;
        report(t, "wire",
               {std::to_string(w.card) + "." + std::to_string(w.relay), on ? "on" : "off",
                std::to_string(w.input), std::to_string(w.delayMs)});
        // Milliseconds become nanoseconds: a change at t over a 20 ms wire is due at t + 20 000
        // 000.
        const WiredChange change{t + TimeNs{w.delayMs} * 1'000'000, w.input, on};
        // After every change due no later, so equal times keep their order.
        auto at = m_wired.end();
        while (at != m_wired.begin() && std::prev(at)->due > change.due)
            --at;
        m_wired.insert(at, change);
    }
}

void LineModel::service(TimeNs now)
{
    // m_wired is sorted by due, so stopping at the first change not yet due leaves none due behind
    // it.
    while (!m_wired.empty() && m_wired.front().due <= now) {
        const WiredChange change = m_wired.front();
        m_wired.pop_front();
        setInput(change.input, change.on, change.due);
    }
}

std::optional<TimeNs> LineModel::nextDue() const
{
    if (m_wired.empty())
        return std::nullopt;
    return m_wired.front().due;
}

void LineModel::clearFaults()
{
    m_faults.clear();
    m_answerFaults = AnswerFaults{};
}

void LineModel::send(int byte, TimeNs t, const char* kind)
{
    // A byte the Transmitter refuses gets no report; one it takes is reported at its arrival time,
    // not at t.
    if (const auto at = m_transmitter.transmit(byte, t, 0))
        report(*at, kind, {std::to_string(byte)});
}

bool LineModel::setInput(int n, bool on, TimeNs t)
{
    if (n < 1 || n > InputModule::kInputs)
        return false;
    if (const auto byte = m_inputs.setInput(n, on))
        send(*byte, t, "event");
    return true;
}

void LineModel::setInputs(const std::array<bool, InputModule::kInputs>& on, TimeNs t)
{
    for (int n = 1; n <= InputModule::kInputs; ++n)
        setInput(n, on[n - 1], t);
}

void LineModel::sendRaw(const std::vector<int>& bytes, TimeNs t)
{
    for (int b : bytes)
        send(b & 0xff, t, "sent");
}

void LineModel::reportState(TimeNs t, const LineSettings& settings)
{
    std::vector<std::string> args{"cards"};
    for (int c : m_cards)
        args.push_back(std::to_string(c));
    args.insert(args.end(),
                {"inputs", m_inputs.digits(), "errors", std::to_string(m_errors), "termios",
                 std::to_string(settings.baud), settings.frame()});
    report(t, "state", std::move(args));
}

} // namespace benchsim
