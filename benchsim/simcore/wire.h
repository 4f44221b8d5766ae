#pragma once
// A wire of the device under test: an input of the module that follows a
// relay of a card, as a device that the relay powers answers on one of its
// outputs. "2.3=7@15" wires relay 3 of card 2 to input 7 with 15 ms: when a
// frame changes that relay on the card, input 7 goes the same way 15 ms after
// the frame's last byte arrived (on with the relay, off with it), and the
// module reports it with its event byte as for any other change.

#include <optional>
#include <string>
#include <string_view>

namespace benchsim {

inline constexpr int kMaxWireMs = 60000;

struct Wire {
    int card = 1; // 1..4
    int relay = 1; // 1..8, bit relay-1 of the card's relay byte
    int input = 1; // 1..30
    int delayMs = 0; // 0..kMaxWireMs
    friend bool operator==(const Wire&, const Wire&) = default;
};

// "CARD.RELAY=INPUT@MS": card 1..4, relay 1..8, input 1..30, MS 0..60000, all
// plain decimal without sign; nothing for any other text.
std::optional<Wire> parseWire(std::string_view text);
// "2.3=7@15", read back by parseWire as the same wire.
std::string wireText(const Wire& wire);
// "2.3": CARD.RELAY alone (for unwire).
std::optional<Wire> parseWireRelay(std::string_view text);

} // namespace benchsim
