// The window's account of room on the line: given when steps were handed over
// (microseconds from an origin, byte time 1000 us), when the next step has
// room. Times are given, not measured.

#include "relaypanel/core/line_room.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using relaypanel::LineRoom;
using std::chrono::microseconds;

namespace {

struct Handed {
    long long atUs;
    long long bytes = 20;
};

struct RoomCase {
    std::string name;
    std::vector<Handed> handed;
    bool clearAfter;
    long long expectedRoomUs;
};

void PrintTo(const RoomCase& c, std::ostream* os)
{
    *os << c.name;
}

class LineRoomTest : public ::testing::TestWithParam<RoomCase> { };

TEST_P(LineRoomTest, RoomAt)
{
    const RoomCase& c = GetParam();
    const LineRoom::Clock::time_point origin = LineRoom::Clock::now();
    LineRoom room(microseconds(1000));
    for (const Handed& h : c.handed)
        room.handed(h.bytes, origin + microseconds(h.atUs));
    if (c.clearAfter)
        room.clear();
    const auto roomAt = room.roomAt();
    if (c.expectedRoomUs < 0) {
        EXPECT_LT(roomAt, origin);
        return;
    }
    EXPECT_EQ(std::chrono::duration_cast<microseconds>(roomAt - origin).count(), c.expectedRoomUs);
}

// One step (20 bytes) may wait in the line while the next goes: the second
// step of a fast script has room at once, the third when the first has left.
INSTANTIATE_TEST_SUITE_P(
    Steps, LineRoomTest,
    ::testing::Values(
        RoomCase{"nothing_handed_has_room_from_the_start", {}, false, -1},
        RoomCase{"one_step_leaves_room_for_the_next", {{5000}}, false, 5000},
        RoomCase{"two_steps_back_to_back_wait_for_the_first", {{5000}, {5001}}, false, 25000},
        RoomCase{"steps_queue_behind_each_other_on_a_busy_line",
                 {{0}, {1000}, {20000}, {40000}},
                 false,
                 60000},
        RoomCase{"an_idle_line_gives_no_credit_for_its_idle_time", {{0}, {100000}}, false, 100000},
        RoomCase{"a_short_burst_frees_the_line_sooner", {{0, 30}, {1000, 5}}, false, 15000},
        RoomCase{"a_new_port_starts_empty", {{0}, {1}, {2}}, true, -1}),
    [](const auto& info) { return info.param.name; });

} // namespace
