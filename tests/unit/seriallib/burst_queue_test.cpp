// The send queue on its own: a script of caller and line steps, and the bytes
// that reach the line in the end. Bytes are numbered 1, 2, 3... in push order,
// so a hole shows which burst went.
#include "seriallib/burst_queue.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct QueueCase {
    const char* name;
    std::size_t capacity;
    // "p3" pushes three bytes, "w2" writes two to the line, "|" is a pause,
    // "x" closes: every burst not begun is thrown away.
    const char* script;
    std::vector<int> line; // everything written, then everything still waiting
    unsigned long droppedBursts;
};

void PrintTo(const QueueCase& c, std::ostream* os)
{
    *os << c.name;
}

const QueueCase kQueueCases[] = {
    {"room_for_all", 10, "p3|p3|", {1, 2, 3, 4, 5, 6}, 0},
    {"oldest_burst_goes_whole", 6, "p3|p3|p3", {4, 5, 6, 7, 8, 9}, 1},
    {"oldest_bursts_go_first", 4, "p2|p2|p2|p2|p2", {7, 8, 9, 10}, 3},
    {"room_made_for_a_longer_burst", 5, "p1|p1|p1|p1|p3", {3, 4, 5, 6, 7}, 2},
    {"started_burst_is_finished", 6, "p3|w1p3|p3", {1, 2, 3, 7, 8, 9}, 1},
    {"burst_longer_than_queue_goes", 4, "p6|p2", {7, 8}, 1},
    {"started_burst_longer_than_queue_is_cut", 4, "p2w1p5|p1", {1, 2, 3, 4, 5}, 2},
    {"written_burst_goes_on", 4, "p2w2p2|p2", {1, 2, 3, 4, 5, 6}, 0},
    {"continued_burst_is_kept_over_a_newer_one", 3, "p2w2p2|p2", {1, 2, 3, 4}, 1},
    {"pause_after_written_burst", 2, "p2w2|p2", {1, 2, 3, 4}, 0},
    {"many_rounds_wrap_the_arrays",
     3,
     "p2|w2p2|w2p2|w2p2|w2p2|w2p2|w2",
     {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
     0},
    {"close_keeps_the_rest_of_a_started_burst", 8, "p3|p3|w1x", {1, 2, 3}, 0},
    {"close_before_any_write_keeps_nothing", 8, "p3|p3x", {}, 0},
    {"close_keeps_an_open_started_burst", 8, "p2w2p1x", {1, 2, 3}, 0},
    {"bursts_after_a_close_are_new", 4, "p2|p2w1x|p3", {1, 2, 5, 6, 7}, 0},
};

class BurstQueueScript : public ::testing::TestWithParam<QueueCase> { };

TEST_P(BurstQueueScript, LineGetsWholeBurstsOldestDroppedFirst)
{
    const QueueCase& c = GetParam();
    BurstQueue q;
    ASSERT_TRUE(burstQueueInit(&q, c.capacity));
    std::vector<int> line;
    int next = 1;
    for (const char* s = c.script; *s;) {
        const char op = *s++;
        if (op == '|') {
            burstQueueEndBurst(&q);
            continue;
        }
        if (op == 'x') {
            burstQueueDropUnstarted(&q);
            continue;
        }
        const int n = static_cast<int>(std::strtol(s, const_cast<char**>(&s), 10));
        for (int i = 0; i < n; ++i) {
            if (op == 'p') {
                burstQueuePush(&q, static_cast<unsigned char>(next++));
            } else {
                const unsigned char* data;
                ASSERT_GT(burstQueuePeek(&q, &data), 0u) << "nothing to write at step " << op << n;
                line.push_back(data[0]);
                burstQueueConsume(&q, 1);
            }
        }
        EXPECT_LE(burstQueueSize(&q), c.capacity);
    }
    const unsigned char* data;
    const std::size_t waiting = burstQueuePeek(&q, &data);
    EXPECT_EQ(waiting, burstQueueSize(&q));
    line.insert(line.end(), data, data + waiting);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(q.droppedBursts, c.droppedBursts);
    burstQueueFree(&q);
}

INSTANTIATE_TEST_SUITE_P(Table, BurstQueueScript, ::testing::ValuesIn(kQueueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A write may take any part of the waiting run; what it leaves is the rest, in order.
TEST(BurstQueue, PartialWritesLeaveTheRestInOrder)
{
    BurstQueue q;
    ASSERT_TRUE(burstQueueInit(&q, 8));
    for (int b = 1; b <= 5; ++b)
        burstQueuePush(&q, static_cast<unsigned char>(b));
    burstQueueEndBurst(&q);
    burstQueuePush(&q, 6);
    burstQueueConsume(&q, 4); // into the first burst, not through it
    const unsigned char* data;
    ASSERT_EQ(burstQueuePeek(&q, &data), 2u);
    EXPECT_EQ(std::vector<int>(data, data + 2), (std::vector<int>{5, 6}));
    burstQueueConsume(&q, 2);
    EXPECT_EQ(burstQueueSize(&q), 0u);
    burstQueueFree(&q);
}

// The writer hands the line whole bursts: the oldest burst's size and whether
// it has begun to leave tell it how much belongs together.
TEST(BurstQueue, HeadIsTheOldestBurstUntilItHasLeft)
{
    BurstQueue q;
    ASSERT_TRUE(burstQueueInit(&q, 16));
    EXPECT_EQ(burstQueueHeadSize(&q), 0u);
    EXPECT_FALSE(burstQueueHeadStarted(&q));
    for (int b = 1; b <= 5; ++b)
        burstQueuePush(&q, static_cast<unsigned char>(b));
    EXPECT_EQ(burstQueueHeadSize(&q), 5u) << "the open burst is the head";
    burstQueueEndBurst(&q);
    burstQueuePush(&q, 6);
    burstQueuePush(&q, 7);
    EXPECT_EQ(burstQueueHeadSize(&q), 5u);
    burstQueueConsume(&q, 2);
    EXPECT_TRUE(burstQueueHeadStarted(&q));
    EXPECT_EQ(burstQueueHeadSize(&q), 3u);
    burstQueueConsume(&q, 3);
    EXPECT_FALSE(burstQueueHeadStarted(&q)) << "the next burst has not begun";
    EXPECT_EQ(burstQueueHeadSize(&q), 2u);
    EXPECT_EQ(burstQueueDropUnstarted(&q), 2u);
    EXPECT_EQ(burstQueueSize(&q), 0u);
    EXPECT_EQ(q.droppedBursts, 0u) << "a close is not a drop";
    burstQueueFree(&q);
}

} // namespace
