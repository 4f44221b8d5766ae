#pragma once
// The project's version as the build gives it (CMake's project version), and
// the one line every program answers --version with: "Pendrel 0.1".

#include <string>

namespace relaylink {

const char* projectVersion();

// "<program> <version>".
std::string versionLine(const char* program);

} // namespace relaylink
