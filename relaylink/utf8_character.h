#pragma once
// One character of a text taken as UTF-8, as every program reads it: a
// script's pattern positions, the text shown in messages (shown_text.h) and
// the strings of relayctl's JSON. No Qt.

#include <cstddef>
#include <string_view>

namespace relaylink {

// The length in bytes of the character that starts at text[i] (i < size): the
// whole sequence when it is well-formed UTF-8 (no overlong forms, no
// surrogates), else 1.
std::size_t characterLength(std::string_view text, std::size_t i);

} // namespace relaylink
