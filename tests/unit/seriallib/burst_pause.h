#pragma once

#include <chrono>
#include <thread>

namespace seriallibtest {

// The caller goes back to its event loop between bursts: a pause it sleeps
// through (the stimulus, not a wait for a result).
inline void pauseBetweenBursts()
{
    std::this_thread::sleep_for(std::chrono::microseconds(1500));
}

} // namespace seriallibtest
