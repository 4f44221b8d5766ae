#pragma once
// benchsim --decode FILE [--vcd OUT]: the trace told as text on out, or
// written as a Value Change Dump to OUT ("-": out). Errors go to errors, one
// line each. Gives the exit status: 0, or 1 when the trace cannot be read, is
// not a trace, or has lines not understood or torn (what could be told is
// told), holds no event to draw (--vcd: no dump is begun), or OUT cannot be
// written (then OUT is left as it was).

#include <ostream>
#include <string>

namespace benchsim {

int decodeCommand(const std::string& trace, const std::string& vcd, std::ostream& out,
                  std::ostream& errors);

} // namespace benchsim
