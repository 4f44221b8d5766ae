#pragma once
// Relay link: what both programs share to drive relay cards on a serial line.
//
// How it works: a relay card takes one message, the relay card frame
//     27, card address, 64, relay byte, 0
// in which bit k of the relay byte (weight 2^k) is relay k+1 of the card, a set
// bit meaning on. Every frame carries all eight relays of its card. The frame
// has no checksum, no escaping and no answer: an address or relay byte equal to
// 27, 64 or 0 goes out like any other value, and nothing is read back.
//
// Relaisout writes the five bytes with SENDBYTE, back to back, through the
// serial line the caller gives it (serial_line.h). Arguments are real numbers
// taken to whole numbers with halves to even (half_even.h). A frame goes out
// whole or not at all: an argument that does not come to 0..255 sends nothing,
// since a torn frame would leave the cards' decoder out of step.

#include "relaylink/half_even.h"
#include "relaylink/leading_number.h"
#include "relaylink/serial_line.h"

#include <array>
#include <cstdint>
#include <optional>

namespace relaylink {

inline constexpr int kFrameLead = 27;
inline constexpr int kFrameFixed = 64;
inline constexpr int kFrameEnd = 0;
inline constexpr std::size_t kFrameLength = 5;

using RelayFrame = std::array<std::uint8_t, kFrameLength>;

// The five bytes for card Adr with relay byte Dat, or nothing when either
// argument does not round (halves to even) to 0..255. Addresses other than
// 1..4 that fit a byte are kept: the line may carry other cards.
std::optional<RelayFrame> relayFrame(double Adr, double Dat);

// Sends relayFrame(Adr, Dat) with five SENDBYTE calls; sends nothing when there
// is no such frame. Keeps no state and reports nothing.
void Relaisout(SerialLine& line, double Adr, double Dat);

} // namespace relaylink
