// The decoder reads by position: a lead byte starts a frame whose next four
// bytes belong to it whatever they are; only a broken frame makes it
// resynchronise, by decoding the bytes after the broken frame's lead again.

#include "benchsim/simcore/frame_decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace benchsim {
namespace {

std::string describe(const DecodedItem& item)
{
    static const char* const kinds[] = {"frame", "query", "stray", "broken"};
    std::string out = kinds[static_cast<int>(item.kind)];
    for (int b : item.bytes)
        out += ' ' + std::to_string(b);
    return out;
}

struct FrameDecodeCase {
    const char* name;
    std::vector<int> input;
    std::vector<std::string> expected;
};

void PrintTo(const FrameDecodeCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameDecoderTest : public ::testing::TestWithParam<FrameDecodeCase> { };

TEST_P(FrameDecoderTest, DecodesStream)
{
    const FrameDecodeCase& c = GetParam();
    FrameDecoder decoder;
    std::vector<DecodedItem> items;
    for (int b : c.input)
        decoder.push(b, 0, items);
    std::vector<std::string> got;
    for (const auto& item : items)
        got.push_back(describe(item));
    EXPECT_EQ(got, c.expected);
    // Every byte is accounted for exactly once: in a frame, a query, a stray
    // byte, or as the lead of a broken frame.
    std::size_t accounted = 0;
    for (const auto& item : items)
        accounted += item.kind == DecodedItem::Kind::Broken ? 1 : item.bytes.size();
    EXPECT_EQ(accounted + decoder.pendingBytes(), c.input.size());
}

const FrameDecodeCase kDecodeCases[] = {
    {"Card1Relays1And8", {27, 1, 64, 129, 0}, {"frame 27 1 64 129 0"}},
    {"Card2AllOff", {27, 2, 64, 0, 0}, {"frame 27 2 64 0 0"}},
    {"Card4AllOn", {27, 4, 64, 255, 0}, {"frame 27 4 64 255 0"}},
    {"RelayByte27IsData", {27, 3, 64, 27, 0}, {"frame 27 3 64 27 0"}},
    {"RelayByte64IsData", {27, 1, 64, 64, 0}, {"frame 27 1 64 64 0"}},
    {"OneTickOfFourFrames",
     {27, 1, 64, 1, 0, 27, 2, 64, 2, 0, 27, 3, 64, 3, 0, 27, 4, 64, 4, 0},
     {"frame 27 1 64 1 0", "frame 27 2 64 2 0", "frame 27 3 64 3 0", "frame 27 4 64 4 0"}},
    {"QueryBytesBetweenFrames",
     {32, 27, 1, 64, 5, 0, 35},
     {"query 32", "frame 27 1 64 5 0", "query 35"}},
    {"QueryByteAsRelayByteIsData", {27, 1, 64, 33, 0}, {"frame 27 1 64 33 0"}},
    {"QueryByteAsAddressIsData", {27, 34, 64, 1, 0}, {"frame 27 34 64 1 0"}},
    {"Address27IsData", {27, 27, 64, 9, 0}, {"frame 27 27 64 9 0"}},
    {"AddressOutsideCardsStillAFrame", {27, 7, 64, 9, 0}, {"frame 27 7 64 9 0"}},
    {"StrayBytesOutsideFrame",
     {0, 64, 36, 31, 255},
     {"stray 0", "stray 64", "stray 36", "stray 31", "stray 255"}},
    {"LeadInsideBrokenFrameStartsNext",
     {27, 1, 27, 1, 64, 5, 0},
     {"broken 27 1 27", "stray 1", "frame 27 1 64 5 0"}},
    {"MissingClosingByteResyncsOnNextLead",
     {27, 1, 64, 5, 27, 2, 64, 6, 0},
     {"broken 27 1 64 5 27", "stray 1", "stray 64", "stray 5", "frame 27 2 64 6 0"}},
    {"DroppedLeadLeavesStrays",
     {1, 64, 5, 0, 27, 2, 64, 6, 0},
     {"stray 1", "stray 64", "stray 5", "stray 0", "frame 27 2 64 6 0"}},
    {"QueryFoundWhenFrameBreaks", {27, 33, 99}, {"broken 27 33 99", "query 33", "stray 99"}},
    {"RelayByte27ThenLostClosingByte",
     {27, 1, 64, 27, 27, 2, 64, 0, 0},
     // The relay byte 27 becomes the next lead on resync; its frame breaks too,
     // and the real lead of card 2 is found after it.
     {"broken 27 1 64 27 27", "stray 1", "stray 64", "broken 27 27 2", "frame 27 2 64 0 0"}},
    {"IncompleteFrameWaits", {27, 1, 64}, {}},
};

INSTANTIATE_TEST_SUITE_P(Streams, FrameDecoderTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameDecoder, FrameTimeIsArrivalOfFirstByte)
{
    FrameDecoder decoder;
    std::vector<DecodedItem> items;
    const std::vector<int> bytes{27, 1, 64, 3, 0};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        decoder.push(bytes[i], 1000 * static_cast<TimeNs>(i + 1), items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].time, 1000);
}

TEST(FrameDecoder, ResyncedItemsKeepTheirOwnArrivalTimes)
{
    FrameDecoder decoder;
    std::vector<DecodedItem> items;
    const std::vector<int> bytes{27, 33, 99};
    for (std::size_t i = 0; i < bytes.size(); ++i)
        decoder.push(bytes[i], 100 * static_cast<TimeNs>(i), items);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1].kind, DecodedItem::Kind::Query);
    EXPECT_EQ(items[1].time, 100);
    EXPECT_EQ(items[2].time, 200);
}

} // namespace
} // namespace benchsim
