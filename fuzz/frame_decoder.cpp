// Fuzz target: benchsim's frame decoder on any byte stream.
//
// Checked for every stream: each item has its documented shape (a frame is
// 27, address, 64, relay byte, 0; a query is one byte 32..35; a stray byte is
// neither a lead byte nor a query; a broken frame starts with 27 and ends with
// the byte at position 3 or 5 that did not fit); every byte of the stream
// ends up in exactly one item or in the frame still pending; and items come
// out in the order of their first byte's arrival.

#include "benchsim/simcore/frame_decoder.h"
#include "fuzz/fuzz_check.h"

#include <cstdint>
#include <vector>

using benchsim::DecodedItem;

namespace {

std::size_t bytesAccountedFor(const DecodedItem& item)
{
    switch (item.kind) {
    case DecodedItem::Kind::Frame:
        FUZZ_CHECK(item.bytes.size() == 5);
        FUZZ_CHECK(item.bytes[0] == benchsim::kLeadByte);
        FUZZ_CHECK(item.bytes[2] == benchsim::kFixedByte);
        FUZZ_CHECK(item.bytes[4] == benchsim::kEndByte);
        return 5;
    case DecodedItem::Kind::Query:
        FUZZ_CHECK(item.bytes.size() == 1);
        FUZZ_CHECK(item.bytes[0] >= benchsim::kFirstQuery && item.bytes[0] <= benchsim::kLastQuery);
        return 1;
    case DecodedItem::Kind::Stray:
        FUZZ_CHECK(item.bytes.size() == 1);
        FUZZ_CHECK(item.bytes[0] != benchsim::kLeadByte);
        FUZZ_CHECK(item.bytes[0] < benchsim::kFirstQuery || item.bytes[0] > benchsim::kLastQuery);
        return 1;
    case DecodedItem::Kind::Broken:
        FUZZ_CHECK(item.bytes.size() == 3 || item.bytes.size() == 5);
        FUZZ_CHECK(item.bytes[0] == benchsim::kLeadByte);
        if (item.bytes.size() == 3)
            FUZZ_CHECK(item.bytes[2] != benchsim::kFixedByte);
        else
            FUZZ_CHECK(item.bytes[2] == benchsim::kFixedByte
                       && item.bytes[4] != benchsim::kEndByte);
        return 1; // only its lead byte: the bytes after it are decoded again
    }
    FUZZ_CHECK(false);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    benchsim::FrameDecoder decoder;
    std::vector<DecodedItem> items;
    for (std::size_t i = 0; i < size; ++i) {
        const std::size_t before = items.size();
        decoder.push(data[i], static_cast<benchsim::TimeNs>(i), items);
        // Whatever a byte completes starts no later than that byte.
        for (std::size_t k = before; k < items.size(); ++k)
            FUZZ_CHECK(items[k].time <= static_cast<benchsim::TimeNs>(i));
    }
    std::size_t accounted = decoder.pendingBytes();
    FUZZ_CHECK(decoder.insideFrame() == (decoder.pendingBytes() > 0));
    FUZZ_CHECK(decoder.pendingBytes() < 5);
    for (std::size_t k = 0; k < items.size(); ++k) {
        accounted += bytesAccountedFor(items[k]);
        if (k > 0)
            FUZZ_CHECK(items[k - 1].time <= items[k].time);
    }
    FUZZ_CHECK(accounted == size);
    return 0;
}
