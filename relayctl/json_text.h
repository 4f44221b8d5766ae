#pragma once
// The little JSON relayctl writes: one object per line, strings escaped so
// that any byte of a script item or a path stays inside its string.

#include <optional>
#include <string>
#include <string_view>

namespace relayctl {

// text as a JSON string, quotes included; bytes that are not valid UTF-8
// become U+FFFD, control characters \u escapes.
std::string jsonString(std::string_view text);
// A relay byte or null.
std::string jsonByte(const std::optional<int>& value);

} // namespace relayctl
