#pragma once
// A port button of either window: the control's name and caption, the mode
// text its click gives OPENCOM, where it sits, and what the operator is told
// when its port does not open. No Qt, so the tables stay plain C++.

#include "formbase/twips.h"

#include <string_view>

namespace formbase {

struct PortButton {
    std::string_view name; // objectName of the button
    std::string_view caption;
    const char* modeText; // what OPENCOM is given
    TwipsRect twips;
    std::string_view failureMessage; // shown when OPENCOM gives 0
};

} // namespace formbase
