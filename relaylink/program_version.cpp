/*
 * Hands out the version string the build defines and joins a program name to it for the version
 * line.
 */
#include "relaylink/program_version.h"

#ifndef RELAYBENCH_VERSION
#error "RELAYBENCH_VERSION comes from the build (relaylink/CMakeLists.txt)"
#endif

namespace relaylink {

const char* projectVersion()
{
    return RELAYBENCH_VERSION;
}

std::string versionLine(const char* program)
{
    return std::string(program) + " " + projectVersion();
}

} // namespace relaylink
