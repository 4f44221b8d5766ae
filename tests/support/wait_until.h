#pragma once
// Waiting for a condition a test cannot be told of: it is asked again every
// 2 ms until it holds or the time is up.

#include <chrono>
#include <functional>
#include <thread>

namespace relaybench::testing {

// True as soon as what() holds; false when it still did not at timeout.
inline bool waitUntil(const std::function<bool()>& what, std::chrono::milliseconds timeout)
{
    const auto by = std::chrono::steady_clock::now() + timeout;
    while (!what()) {
        if (std::chrono::steady_clock::now() >= by)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2)); // poll interval
    }
    return true;
}

} // namespace relaybench::testing
