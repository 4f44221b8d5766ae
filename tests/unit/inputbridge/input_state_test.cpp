// The input table: starts off, takes query answers and event bytes, and never
// writes entry 30.
#include "inputbridge/core/input_state.h"

#include <gtest/gtest.h>

namespace inputbridge {
namespace {

// Decodes one answer per group and applies them in group order, as a full query round would.
// Passing -1 stands for a group that did not answer.
void fillFromAnswers(InputState& table, int a0, int a1, int a2, int a3)
{
    const int answers[] = {a0, a1, a2, a3};
    for (int g = 0; g < kQueryGroupCount; ++g)
        table.applyQueryAnswer(decodeQueryAnswer(g, answers[g]));
}

TEST(InputState, StartsWithEveryEntryOff)
{
    InputState table;
    for (int i = 0; i < InputState::kSize; ++i) {
        EXPECT_EQ(table.entry(i), 0.0) << i;
        EXPECT_FALSE(table.isOn(i)) << i;
    }
}

TEST(InputState, QueryAnswersOverwriteEntries0To29AndLeaveEntry30)
{
    InputState table;
    // A first round with every bit set turns all thirty inputs on, so the second round can show
    // that it overwrites them.
    fillFromAnswers(table, 255, 255, 255, 255);
    for (int i = 0; i < kInputCount; ++i)
        EXPECT_TRUE(table.isOn(i)) << i;
    EXPECT_EQ(table.entry(30), 0.0);

    // 0x01 sets entry 0. The -1 reads all off and clears entries 8 to 15. 0x80 is bit 7 of group
    // 2, which is entry 23. 0x20 is bit 5 of group 3, which is entry 29. Every other entry left on
    // by the first round is switched off.
    fillFromAnswers(table, 0x01, -1, 0x80, 0x20);
    for (int i = 0; i < kInputCount; ++i)
        EXPECT_EQ(table.isOn(i), i == 0 || i == 23 || i == 29) << i;
    EXPECT_EQ(table.entry(30), 0.0);
}

// Each event overwrites the one entry it names, so the last byte for an input decides its state
// whatever came before.
TEST(InputState, EventBytesSetAndClearSingleEntriesInOrder)
{
    InputState table;
    EXPECT_TRUE(table.applyEvent(classifyEventByte(131)));
    EXPECT_TRUE(table.applyEvent(classifyEventByte(67)));
    EXPECT_FALSE(table.isOn(2)); // 131 then 67: off

    EXPECT_TRUE(table.applyEvent(classifyEventByte(67)));
    EXPECT_TRUE(table.applyEvent(classifyEventByte(131)));
    EXPECT_TRUE(table.isOn(2)); // 67 then 131: on
    EXPECT_EQ(table.entry(2), 1.0);
}

// The loop feeds every On byte, every Off byte and every byte that reports nothing. The hand-built
// On event for entry 30 must still return false, and a full round of all-on answers leaves entry
// 30 at 0 as well.
TEST(InputState, EntryThirtyIsNeverWritten)
{
    InputState table;
    for (int b = -1; b <= 255; ++b)
        table.applyEvent(classifyEventByte(b));
    // An event that names an entry past the inputs is refused too.
    EXPECT_FALSE(table.applyEvent({EventKind::On, 30}));
    fillFromAnswers(table, 255, 255, 255, 255);
    EXPECT_EQ(table.entry(30), 0.0);
    EXPECT_FALSE(table.isOn(30));
}

TEST(InputState, BytesThatReportNothingChangeNothing)
{
    InputState table;
    fillFromAnswers(table, 0x55, 0xAA, 0x0F, 0x30);
    // The copy holds the table before the no-op bytes, so each entry can be compared afterwards.
    const InputState before = table;
    for (int b : {64, 95, 128, 159, 200, 0})
        EXPECT_FALSE(table.applyEvent(classifyEventByte(b))) << b;
    for (int i = 0; i < InputState::kSize; ++i)
        EXPECT_EQ(table.entry(i), before.entry(i)) << i;
}

// isOn reads false for any index outside the table, even when every input is on.
TEST(InputState, IndexesOutsideTheTableReadOff)
{
    InputState table;
    fillFromAnswers(table, 255, 255, 255, 255);
    EXPECT_FALSE(table.isOn(-1));
    EXPECT_FALSE(table.isOn(31));
    EXPECT_FALSE(table.isOn(1000000));
}

} // namespace
} // namespace inputbridge
