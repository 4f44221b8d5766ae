#pragma once
// A port button of either window: the control's name and caption, the port
// and stop bits of the mode text its click gives OPENCOM, where it sits, and
// what the operator is told when its port does not open. No Qt, so the tables
// stay plain C++; the mode text itself is written by the line rules
// (seriallib/line_rules.h), as everywhere else.

#include "formbase/twips.h"
#include "seriallib/line_rules.h"

#include <string>
#include <string_view>

namespace formbase {

struct PortButton {
    std::string_view name; // objectName of the button
    std::string_view caption;
    int port; // n of COMn
    int stopBits; // of the programs' own mode: 9600 baud, no parity, 8 data bits
    TwipsRect twips;
    std::string_view failureMessage; // shown when OPENCOM gives 0
};

// What the button's click gives OPENCOM: "COM1:9600,N,8,2".
inline std::string modeText(const PortButton& button)
{
    const LineMode mode = lineModeStandard(button.port, button.stopBits);
    char text[kLineModeTextMax];
    lineModeFormat(&mode, text, sizeof text);
    return text;
}

} // namespace formbase
