#pragma once
// The input module's side of the line, as the bridge reads it. No Qt.
//
// How it works: the module has 30 inputs in four groups of eight (the last
// group has six). Query byte 32+g asks for group g; the module answers with one
// byte in which bit k (weight 2^k) is input 8g+k+1, set meaning on. Bits 6 and 7
// of group 3's answer belong to no input and are ignored. An answer that did not
// come (READBYTE gave -1) reads as all inputs of the group off.
//
// On its own the module reports each change with one event byte: 129..158 for
// input 1..30 switched on, 65..94 for input 1..30 switched off. The ranges are
// strict: 64 and 128 (input 0), 95 and 159 (input 31) and every other byte mean
// nothing and are dropped by the reader.
//
// Table entry i is input i+1 (see input_state.h).

#include <array>

namespace inputbridge {

inline constexpr int kInputCount = 30;
inline constexpr int kQueryGroupCount = 4;
inline constexpr int kFirstQueryByte = 32;

// Query byte of group 0..3: 32..35.
constexpr int queryByte(int group)
{
    return kFirstQueryByte + group;
}

// What one answer says about its group: entries firstEntry .. firstEntry+count-1
// take values[0 .. count-1] (each 0.0 or 1.0).
struct GroupAnswer {
    int firstEntry = 0;
    int count = 0;
    std::array<double, 8> values{};
};

// The entries that the answer to group 0..3's query byte sets. Any negative
// answer (no byte came) reads as 0. A group outside 0..3 sets nothing.
GroupAnswer decodeQueryAnswer(int group, int answer);

enum class EventKind { None, On, Off };

// What one event byte reports: input entry+1 switched on or off, or nothing
// (entry is -1 then).
struct EventByte {
    EventKind kind = EventKind::None;
    int entry = -1;
    friend bool operator==(const EventByte&, const EventByte&) = default;
};

EventByte classifyEventByte(int b);

} // namespace inputbridge
