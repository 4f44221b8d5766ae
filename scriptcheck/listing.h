#pragma once
// The text forms of a checked switching script: the step listing for a person,
// and the warnings in the form editors and compilers use
// ("Pendrel.txt:3:1: warning: ..."), one per line.

#include "scriptcheck/script_check.h"

#include <string>

namespace scriptcheck {

std::string listing(const CheckResult& result, const std::string& fileName);
std::string warningLines(const CheckResult& result, const std::string& fileName);

} // namespace scriptcheck
