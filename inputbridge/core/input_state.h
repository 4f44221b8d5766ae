#pragma once
// InputState: the bridge's input table. No Qt.
//
// 31 numeric entries, index 0 to 30; entry i (0..29) is input i+1, 1 meaning on
// and 0 off. Entry 30 belongs to no input: nothing here writes it, so it stays 0
// for the table's whole life, and a reader that names it always finds "off".
// Every entry starts at 0. A query answer writes 0.0 or 1.0, an event byte the
// whole numbers 0 and 1; readers compare with 1, so both mean the same.

#include "inputbridge/core/input_module.h"

#include <array>

namespace inputbridge {

class InputState {
public:
    static constexpr int kSize = 31;

    // Entry index (0..30); 0 for an index outside the table.
    double entry(int index) const;
    // Whether entry index equals 1; false for an index outside the table.
    bool isOn(int index) const { return entry(index) == 1.0; }

    // Writes the entries that a group's answer covers.
    void applyQueryAnswer(const GroupAnswer& answer);
    // Writes the entry an event byte reports; false when it reports nothing.
    bool applyEvent(const EventByte& event);

private:
    std::array<double, kSize> m_entries{};
};

} // namespace inputbridge
