#pragma once
// READBYTE gives -1 at once when no answer is due, so a test that waits for a
// byte the other end sends on its own (an event byte, a late answer) polls.

#include "relaylink/serial_line.h"

#include <chrono>

namespace relaybench::testing {

// The next byte read from port within timeout (polled every 5 ms), or the last
// READBYTE result (-1) once timeout has passed.
int readWithin(relaylink::SerialLine& port, std::chrono::milliseconds timeout);

} // namespace relaybench::testing
