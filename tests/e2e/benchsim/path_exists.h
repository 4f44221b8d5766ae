#pragma once

#include <sys/stat.h>

#include <string>

namespace benchsimtest {

// Whether `path` names anything, a dangling link too.
inline bool exists(const std::string& path)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0;
}

} // namespace benchsimtest
