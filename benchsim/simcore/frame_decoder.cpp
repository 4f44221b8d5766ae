/*
 * push() runs one byte through take() from a work queue. A broken frame puts its bytes after the
 * lead back at the front of that queue, so they are decoded again before push returns. Between
 * calls, m_frame holds 0 to 4 bytes of a started frame.
 */
#include "benchsim/simcore/frame_decoder.h"

namespace benchsim {

void FrameDecoder::push(int byte, TimeNs t, std::vector<DecodedItem>& out)
{
    // Masking keeps every byte in 0..255 for the comparisons below, e.g. -1 becomes 255.
    std::deque<Timed> pending{{byte & 0xff, t}};
    while (!pending.empty()) {
        const Timed b = pending.front();
        pending.pop_front();
        take(b, out, pending);
    }
}

void FrameDecoder::take(Timed b, std::vector<DecodedItem>& out, std::deque<Timed>& again)
{
    if (m_frame.empty()) {
        if (b.byte == kLeadByte)
            m_frame.push_back(b);
        else if (b.byte >= kFirstQuery && b.byte <= kLastQuery)
            out.push_back({DecodedItem::Kind::Query, b.time, {b.byte}, b.time});
        else
            out.push_back({DecodedItem::Kind::Stray, b.time, {b.byte}, b.time});
        return;
    }

    m_frame.push_back(b);
    const std::size_t position = m_frame.size(); // 1-based position of b
    // Positions 2 and 4 are address and relay bytes and may hold any value, so only 3 and 5 can
    // break a frame. Example: 27 5 63 gives a Broken item of 27 5 63, then 5 and 63 are decoded
    // again as strays.
    const bool broken
        = (position == 3 && b.byte != kFixedByte) || (position == 5 && b.byte != kEndByte);
    if (broken) {
        DecodedItem item{DecodedItem::Kind::Broken, m_frame.front().time, {}, b.time};
        for (const Timed& f : m_frame)
            item.bytes.push_back(f.byte);
        out.push_back(std::move(item));
        // Decode everything after the lead byte again, ahead of bytes still queued.
        again.insert(again.begin(), m_frame.begin() + 1, m_frame.end());
        m_frame.clear();
        return;
    }
    if (position == 5) {
        DecodedItem item{DecodedItem::Kind::Frame, m_frame.front().time, {}, b.time};
        for (const Timed& f : m_frame)
            item.bytes.push_back(f.byte);
        out.push_back(std::move(item));
        m_frame.clear();
    }
}

std::optional<DecodedItem> FrameDecoder::cutShort()
{
    if (m_frame.empty())
        return std::nullopt;
    DecodedItem item{DecodedItem::Kind::Broken, m_frame.front().time, {}, m_frame.back().time};
    for (const Timed& f : m_frame)
        item.bytes.push_back(f.byte);
    m_frame.clear();
    return item;
}

} // namespace benchsim
