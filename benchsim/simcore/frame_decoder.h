#pragma once
// Reads the byte stream a program sends to the bench the way the relay cards
// and the input module see it.
//
// How it works: a relay card frame is 27, address, 64, relay byte, 0, with no
// escaping, so the decoder works by position: once a lead byte 27 has started
// a frame, the next four bytes belong to it whatever their values (an address
// or relay byte of 27, 32..35 or 0 is data). Bytes 3 and 5 must be 64 and 0;
// when one is not, the frame is broken. Only then does the decoder
// resynchronise: it takes the broken frame's lead byte as a stray byte and
// decodes the bytes after it again from the start, so a frame or query hidden
// in them is still found. Outside a frame, 32..35 is a query for the input
// module and any other byte but 27 fits nothing.
//
// Every byte the stream carries ends up in exactly one item: a frame, a query,
// a stray byte, or the lead byte of a broken frame.

#include "benchsim/simcore/sim_event.h"

#include <deque>
#include <optional>
#include <vector>

namespace benchsim {

inline constexpr int kLeadByte = 27;
inline constexpr int kFixedByte = 64;
inline constexpr int kEndByte = 0;
inline constexpr int kFirstQuery = 32;
inline constexpr int kLastQuery = 35;

struct DecodedItem {
    enum class Kind { Frame, Query, Stray, Broken };
    Kind kind;
    TimeNs time; // arrival of the item's first byte
    std::vector<int>
        bytes; // Frame: all five; Query, Stray: the byte; Broken: up to and with the byte that broke it
    // Arrival of the item's last byte: for a frame, when the card has it whole
    // and switches its relays.
    TimeNs endTime = 0;
};

class FrameDecoder {
public:
    // Takes one byte (0..255) that arrived at time t; appends what it completes.
    void push(int byte, TimeNs t, std::vector<DecodedItem>& out);
    // True while a frame has started and is not complete.
    bool insideFrame() const { return !m_frame.empty(); }
    // Bytes of the frame that has started and is not complete.
    std::size_t pendingBytes() const { return m_frame.size(); }
    // Ends the frame that has started and is not complete, when the line
    // stops under it (closed, hung up): gives it as a Broken item of its 1 to
    // 4 bytes, or nothing when no frame has started. The next byte starts afresh.
    std::optional<DecodedItem> cutShort();

private:
    struct Timed {
        int byte;
        TimeNs time;
    };
    void take(Timed b, std::vector<DecodedItem>& out, std::deque<Timed>& again);
    std::vector<Timed> m_frame;
};

} // namespace benchsim
