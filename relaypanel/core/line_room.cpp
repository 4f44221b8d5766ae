#include "relaypanel/core/line_room.h"

#include <algorithm>

namespace relaypanel {

void LineRoom::handed(long long bytes, Clock::time_point at)
{
    // An idle line starts carrying at once; a busy one after what it holds.
    m_freeAt = std::max(m_freeAt, at) + m_byteTime * bytes;
}

} // namespace relaypanel
