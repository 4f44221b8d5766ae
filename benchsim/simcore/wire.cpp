/*
 * Reads and writes the CARD.RELAY=INPUT@MS text of a wire: number checks each field for plain
 * digits and range, parseWireRelay splits card and relay at the first '.', and parseWire cuts the
 * input and delay off at the first '=' and '@'.
 */
#include "benchsim/simcore/wire.h"

#include <charconv>

namespace benchsim {

namespace {

// Plain decimal within [low, high]: digits only, at most six of them.
std::optional<int> number(std::string_view text, int low, int high)
{
    // At most six digits keep the value under 1000000, so from_chars cannot overflow an int and,
    // after the digit check, always reads the whole text.
    if (text.empty() || text.size() > 6)
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < low || value > high)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<Wire> parseWireRelay(std::string_view text)
{
    const auto dot = text.find('.');
    if (dot == std::string_view::npos)
        return std::nullopt;
    const auto card = number(text.substr(0, dot), 1, 4);
    const auto relay = number(text.substr(dot + 1), 1, 8);
    if (!card || !relay)
        return std::nullopt;
    Wire wire;
    wire.card = *card;
    wire.relay = *relay;
    return wire;
}

std::optional<Wire> parseWire(std::string_view text)
{
    const auto equals = text.find('=');
    const auto at = text.find('@');
    // The '@' must come after the '='; "2.3=7@15" gives card 2, relay 3, input 7 and 15 ms, while
    // "2.3@15=7" is refused.
    if (equals == std::string_view::npos || at == std::string_view::npos || at < equals)
        return std::nullopt;
    auto wire = parseWireRelay(text.substr(0, equals));
    const auto input = number(text.substr(equals + 1, at - equals - 1), 1, 30);
    const auto delay = number(text.substr(at + 1), 0, kMaxWireMs);
    if (!wire || !input || !delay)
        return std::nullopt;
    wire->input = *input;
    wire->delayMs = *delay;
    return wire;
}

std::string wireText(const Wire& wire)
{
    return std::to_string(wire.card) + "." + std::to_string(wire.relay) + "="
        + std::to_string(wire.input) + "@" + std::to_string(wire.delayMs);
}

} // namespace benchsim
