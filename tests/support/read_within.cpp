/*
 * Polls READBYTE every 5 ms until it gives a byte or the deadline passes, then returns that last
 * result, so a byte read just after the deadline still counts.
 */
#include "tests/support/read_within.h"

#include <thread>

namespace relaybench::testing {

int readWithin(relaylink::SerialLine& port, std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const int b = port.READBYTE();
        if (b >= 0 || Clock::now() > deadline)
            return b;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace relaybench::testing
