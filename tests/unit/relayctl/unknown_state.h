#pragma once

#include <optional>

namespace relayctltest {

// A relay or input whose state is not known, as the tables of states write it.
inline constexpr auto U = std::nullopt;

} // namespace relayctltest
